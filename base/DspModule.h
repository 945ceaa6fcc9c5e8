// Records of a Winamp DSP plug-in library, as laid out for 32-bit x86. The library owns
// both; they are valid from the module getter's return until the library is freed.
// Entries use the C calling convention (caller pops).
#pragma once

#include <windows.h>

#include <cstddef>

struct DspModule;

extern "C" {
typedef void(__cdecl* DspConfigureEntry)(DspModule* module);
typedef int(__cdecl* DspInitialiseEntry)(DspModule* module);
// Works in place on interleaved samples; may replace itself in the record while running.
typedef int(__cdecl* DspSampleEntry)(DspModule* module, short* samples, int frames, int bits,
                                     int channels, int rate);
typedef void(__cdecl* DspQuitEntry)(DspModule* module);
}

struct DspModule {
    const char* description;        // read, as UTF-8
    HWND parentWindow;              // written: the host's main window
    HINSTANCE libraryInstance;      // written: the library's handle
    DspConfigureEntry configure;    // called by the editor's Config button
    DspInitialiseEntry initialise;  // called right after a successful load
    DspSampleEntry modifySamples;   // called once per block
    DspQuitEntry quit;              // called before the library is freed
    // The plug-in's own fields may follow; nothing beyond offset 28 is touched.
};

static_assert(offsetof(DspModule, description) == 0, "DspModule layout");
static_assert(offsetof(DspModule, parentWindow) == 4, "DspModule layout");
static_assert(offsetof(DspModule, libraryInstance) == 8, "DspModule layout");
static_assert(offsetof(DspModule, configure) == 12, "DspModule layout");
static_assert(offsetof(DspModule, initialise) == 16, "DspModule layout");
static_assert(offsetof(DspModule, modifySamples) == 20, "DspModule layout");
static_assert(offsetof(DspModule, quit) == 24, "DspModule layout");
