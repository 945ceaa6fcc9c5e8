// How long each request to a companion may take, in milliseconds. A block's deadline must
// hold for a heavy DSP in an offline render and yet keep a host alive. What a DSP does once,
// to set itself up or to shut down (its initialise and quit entries, and the first block
// after a load or a Config, where a DSP may do its real set-up), gets far longer: a slow but
// working DSP opens a serial port or a device there, which takes seconds (5.2 s measured for
// one real DSP's initialise entry called directly, with no Quillon), and its host waits as
// long for it in-process. `quillon-host scan` gives a DSP's entries the same deadlines, so
// that what it reports is what a DSP in its own process would do under Quillon.
#pragma once

#include <windows.h>

namespace deadline {
constexpr DWORD kStart = 10000;       // the program started and serving its section
constexpr DWORD kLoad = 10000;        // the library mapped, its start-up code, the module getter
constexpr DWORD kInitialise = 15000;  // the initialise entry
constexpr DWORD kBlock = 1000;        // one block
constexpr DWORD kFirstBlock = 15000;  // the first block after a load or a Config
constexpr DWORD kConfigure = 5000;    // until the configuration dialog is started
constexpr DWORD kQuit = 15000;        // the quit entry, the library freed, the settings handed over
constexpr DWORD kEnd = 2000;          // the program gone after it answered its quit
constexpr DWORD kList = 10000;        // a library's modules listed, in a companion of its own
constexpr DWORD kSamples = 1000;      // the sample buffer's replacement mapped
}  // namespace deadline
