// What a probe of a DSP library (quillon-dsp --probe, companion/Probe.cpp) learns of a DSP
// while it runs it on the same code as the module, and the one thing it runs differently.
//
// It notes, without changing any answer the DSP gets: each query the DSP sends its Winamp
// window that has no answer of its own (the window answers 0, as it always does), each search
// the DSP makes for Winamp's window through the served FindWindow, and each INI file a served
// INI function is handed. And where the module writes a DSP's settings to its effect's store
// and to the shared place (the INI file, the registry key), a probe keeps them in the store
// alone: the DSP reads back what it wrote, as always, while a scan of a user's DSPs leaves
// their files and keys as it found them.
//
// The module, and a companion that serves an effect, set no watch: nothing is noted and
// nothing runs differently. A probe sets it once, before any DSP is loaded, and it stays for
// the life of the process. The functions are called on whatever thread the DSP uses (its
// window thread, its own threads), and must not wait for a slot's lock. [any thread]
#pragma once

#include <windows.h>

struct ProbeWatch {
    // A query (`code`, the message's lParam) the Winamp window has no answer for.
    void (*unansweredQuery)(LPARAM code);
    // A served FindWindow or FindWindowEx for Winamp's window class.
    void (*winampSearch)();
    // A served INI call naming `file` (as the DSP gave it), whose shared place is `shared`
    // (a full or relative path; null for Windows' own files).
    void (*iniFile)(const wchar_t* file, const wchar_t* shared);
    // Writes stay in the effect's store; the shared places are only read.
    bool sharedPlacesReadOnly;
};

namespace probe_watch {
// The watch, or null. Set once by a probe before any DSP runs.
inline const ProbeWatch* volatile gWatch = nullptr;
}  // namespace probe_watch

inline void SetProbeWatch(const ProbeWatch* watch) {
    probe_watch::gWatch = watch;
}

inline const ProbeWatch* CurrentProbeWatch() {
    return probe_watch::gWatch;
}

// Whether the served functions write the shared place as well as the store.
inline bool SharedSettingsWritable() {
    const ProbeWatch* w = CurrentProbeWatch();
    return !w || !w->sharedPlacesReadOnly;
}
