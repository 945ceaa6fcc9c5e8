// Header a Winamp DSP library hands out through its export "winampDSPGetHeader2".
#pragma once

#include "base/DspModule.h"

extern "C" {
typedef DspModule*(__cdecl* DspModuleGetter)(int index);
}

struct DspHeader {
    int version;                // the module never reads it; a scan's probe reports it
    const char* description;    // likewise (UTF-8, the library's own)
    DspModuleGetter getModule;  // called once per load, with index 0
};

static_assert(offsetof(DspHeader, version) == 0, "DspHeader layout");
static_assert(offsetof(DspHeader, description) == 4, "DspHeader layout");
static_assert(offsetof(DspHeader, getModule) == 8, "DspHeader layout");

extern "C" {
typedef DspHeader*(__cdecl* DspGetHeaderExport)();
}

constexpr const char* kDspHeaderExport = "winampDSPGetHeader2";
