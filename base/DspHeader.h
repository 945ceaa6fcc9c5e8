// Header a Winamp DSP library hands out through its export "winampDSPGetHeader2".
#pragma once

#include "base/DspModule.h"

extern "C" {
typedef DspModule*(__cdecl* DspModuleGetter)(int index);
}

struct DspHeader {
    int unused0;                // never read
    const char* unused4;        // never read
    DspModuleGetter getModule;  // called once per load, with index 0
};

static_assert(offsetof(DspHeader, getModule) == 8, "DspHeader layout");

extern "C" {
typedef DspHeader*(__cdecl* DspGetHeaderExport)();
}

constexpr const char* kDspHeaderExport = "winampDSPGetHeader2";
