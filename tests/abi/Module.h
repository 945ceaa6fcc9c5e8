// Loads Quillon.ae the way the host does and hands out effects.
#pragma once

#include <string>

#include "HostView.h"

namespace hv {

typedef AudioEffect**(HV_STDCALL* GetEffectFn)(AudioEffect** location);

// Full path of a file in the directory of the running program.
std::wstring BesideExe(const wchar_t* name);

struct Module {
    HMODULE dll = nullptr;
    GetEffectFn getEffect = nullptr;

    // LoadLibraryW on Quillon.ae beside the program, then "_GetEffect@4".
    bool Load();
    void Unload();
    // A new effect through GetEffect, with its one reference.
    AudioEffect* NewEffect();
};

// True while a library with this path is loaded in the process.
bool IsLoaded(const std::wstring& path);

}  // namespace hv
