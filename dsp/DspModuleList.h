// The modules a Winamp DSP library offers. One library often holds several effects: its
// header hands out modules 0, 1, 2... until the getter answers null, and the user picks one.
#pragma once

#include <windows.h>

#include "base/DspModule.h"

constexpr int kMaxDspModules = 256;   // Winamp asks no further
constexpr int kModuleTextBytes = 256;  // of a description kept for the menu, terminator included

struct DspModuleList {
    int count;
    // UTF-8, cut at a character boundary; empty for a module without a description.
    char descriptions[kMaxDspModules][kModuleTextBytes];
};

// Module `index` of a mapped library, asked the way Winamp asks: the export once, then the
// getter with 0, 1, ... up to `index`, and none of those may be null. Null when the library
// lacks the export or such a module, or faulted while asked; `faulted` tells the last.
// Calls into the DSP under its guard. [any thread]
DspModule* FindDspModule(HMODULE library, int index, bool* faulted);

// Maps the library `path` names apart from any slot (a private copy when an instance of it
// is running, so no effect's DSP is touched), with a Winamp window of its own owned by
// `hostMain` for its start-up code to find, lists its modules and frees it again. False
// when it cannot be loaded, lacks the export, has no module or faults while asked.
// [ui thread] Takes no slot lock.
bool ListDspModules(const wchar_t* path, HWND hostMain, DspModuleList* list);
