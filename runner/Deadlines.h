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

#include <cstring>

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
// A probe (quillon-host scan, the check of a DSP that is to get 24-bit samples): its own
// work between two of the DSP's entries.
constexpr DWORD kBetweenEntries = 10000;

// The deadline of the probe's entry named `entry` (as its report names it: list, load, init,
// sample, quit), in block `block` of the sample entry; kBetweenEntries for any other.
inline DWORD OfEntry(const char* entry, long long block) {
    if (strcmp(entry, "list") == 0) return kList;
    if (strcmp(entry, "load") == 0) return kLoad;
    if (strcmp(entry, "init") == 0) return kInitialise;
    if (strcmp(entry, "sample") == 0) return block == 0 ? kFirstBlock : kBlock;
    if (strcmp(entry, "quit") == 0) return kQuit;
    return kBetweenEntries;
}
}  // namespace deadline
