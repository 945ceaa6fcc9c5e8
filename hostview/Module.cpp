#include "hostview/Module.h"

#include <algorithm>
#include <cstring>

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
    // When the export is missing, dll stays set until Unload frees it.
    return getEffect != nullptr;
}

void Module::Unload() {
    if (dll) FreeLibrary(dll);
    dll = nullptr;
    getEffect = nullptr;
}

AudioEffect* Module::NewEffect() {
    // A recognisable bad pointer, so a GetEffect that stores nothing does not look like one that
    // stored null.
    AudioEffect* location = reinterpret_cast<AudioEffect*>(0xdeadbeef);
    AudioEffect** answer = Call("GetEffect", getEffect, &location);
    if (answer != &location) ReportFault("GetEffect did not return its location", 0);
    return location;
}

Chunk ChunkFor(const std::wstring& path) {
    Chunk c = {};
    // Stops at 519 units, which leaves the last one zero as terminator.
    path.copy(c.units, 519);
    return c;
}

Chunk ChunkFor(const std::wstring& path, int module) {
    Chunk c = ChunkFor(path);
    const size_t at = 2 * std::min<size_t>(path.size(), 519) + 2;  // after the terminator
    // The mark fits for paths up to 515 units. Module 1 ends in the bytes 01 00 FE FF.
    if (at + 8 > sizeof c.units) return c;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(c.units) + at;
    const unsigned index = static_cast<unsigned>(module) & 0xFFFF, inverse = index ^ 0xFFFF;
    const unsigned char mark[8] = {'Q', 'M', 'O', 'D', static_cast<unsigned char>(index),
                                   static_cast<unsigned char>(index >> 8),
                                   static_cast<unsigned char>(inverse),
                                   static_cast<unsigned char>(inverse >> 8)};
    memcpy(bytes, mark, 8);
    return c;
}

uint32_t Crc32(const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // The subtraction gives an all-ones mask when the low bit is set, else zero.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A record block at `block`: its 8 bytes, then their CRC-32, little-endian.
static void PutBlock(unsigned char* block, const unsigned char (&head)[8]) {
    memcpy(block, head, 8);
    const uint32_t crc = Crc32(head, 8);
    for (int i = 0; i < 4; ++i) block[8 + i] = static_cast<unsigned char>(crc >> (8 * i));
}

Chunk ChunkFor(const std::wstring& path, int module, bool ownProcess) {
    Chunk c = ChunkFor(path, module);
    const size_t at = 2 * std::min<size_t>(path.size(), 519) + 10;  // after the mark
    if (!ownProcess || at + 12 > sizeof c.units) return c;
    unsigned char* block = reinterpret_cast<unsigned char*>(c.units) + at;
    const unsigned char head[8] = {'Q', 'P', 'R', 'C', 1, 0, 0, 0};
    PutBlock(block, head);
    return c;
}

Chunk ChunkFor(const std::wstring& path, int module, bool ownProcess, int bits, bool unproven) {
    Chunk c = ChunkFor(path, module, ownProcess);
    const size_t at = 2 * std::min<size_t>(path.size(), 519) + 10 + (ownProcess ? 12 : 0);
    if (bits != 24 || at + 12 > sizeof c.units) return c;
    unsigned char* block = reinterpret_cast<unsigned char*>(c.units) + at;
    const unsigned char head[8] = {'Q', 'B', '2', '4', 24, static_cast<unsigned char>(unproven),
                                   0, 0};
    PutBlock(block, head);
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
