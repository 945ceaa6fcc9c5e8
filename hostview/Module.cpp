#include "hostview/Module.h"

namespace hv {

int gMisalign = 0;

std::wstring BesideExe(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    dir.resize(dir.find_last_of(L"\\/") + 1);
    return dir + name;
}

bool Module::Load() {
    dll = LoadLibraryW(BesideExe(L"Quillon.ae").c_str());
    if (!dll) return false;
    getEffect =
        reinterpret_cast<GetEffectFn>(reinterpret_cast<void*>(GetProcAddress(dll, "_GetEffect@4")));
    return getEffect != nullptr;
}

void Module::Unload() {
    if (dll) FreeLibrary(dll);
    dll = nullptr;
    getEffect = nullptr;
}

AudioEffect* Module::NewEffect() {
    AudioEffect* location = reinterpret_cast<AudioEffect*>(0xdeadbeef);
    AudioEffect** answer = Call("GetEffect", getEffect, &location);
    if (answer != &location) ReportFault("GetEffect did not return its location", 0);
    return location;
}

Chunk ChunkFor(const std::wstring& path) {
    Chunk c = {};
    path.copy(c.units, 519);
    return c;
}

void Restore(AudioEffect* fx, const std::wstring& path) {
    const Chunk c = ChunkFor(path);
    HV(fx, SetState, static_cast<const void*>(&c), 1040);
}

bool IsLoaded(const std::wstring& path) {
    return GetModuleHandleW(path.c_str()) != nullptr;
}

}  // namespace hv
