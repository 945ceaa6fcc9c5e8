// The companion program's side of its section (bridge/CompanionLayout.h): runs one effect's
// Winamp DSP, with the same slot, Winamp window, served settings, exception guard and float
// state as the module gives a DSP in the host's process.
//
// Threads:
//  - the main thread is the DSP's UI thread, as the host's UI thread is in-process: it
//    loads the library and calls the initialise, configure and quit entries, and runs a
//    message loop for the windows the DSP makes;
//  - a relay thread waits for control requests and hands each to the main thread with
//    SendMessage, so that one is served even while the DSP's configuration dialog runs its
//    own message loop on the main thread (as a host's call reaches a DSP in-process);
//  - the audio thread serves the blocks;
//  - a watch thread ends the program when the module's process ends.
// The slot's gate is held for loads, stops and unloads and passed for blocks, as in the host.
#pragma once

#include <windows.h>

#include <cstdint>

#include "bridge/CompanionLayout.h"

// Serves the section and handles named on the command line until the module asks it to
// quit or its process ends; the program's exit code. [main thread]
int ServeCompanion(const HANDLE handles[kCompanionHandles]);
