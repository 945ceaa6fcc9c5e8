// The process-wide slot holding the one Winamp DSP module the module runs.
//
// Lock discipline: `lock` serialises replacing the module (Browse, SetState, Close)
// against running audio through it (Process). The three operations below never take it
// themselves; the caller says whether it holds it.
//
// Lifetime with several live effects: the slot and its lock are shared by every effect.
// The first live effect resets the slot and creates the lock; the last one destroyed
// deletes it. A second effect created while another lives leaves both alone, so it
// neither forgets the module the other is running nor re-initialises a lock the other
// may be holding.
#pragma once

#include <windows.h>

#include <cstdint>

#include "dsp/DspModule.h"

constexpr int kPathUnits = 520;  // 519 units of path and the terminating zero

struct DspSlot {
    wchar_t path[kPathUnits];  // the DSP library's path; empty when path[0] == 0
    DspModule* module;         // none when no DSP is loaded; owned by the library
    HMODULE library;           // valid while `module` is set
    HWND mainWindow;           // parent of DSP modules loaded from now on
    CRITICAL_SECTION lock;
    // Changes whenever the module is loaded, unloaded or stopped, under the lock: an effect
    // that queued frames from one module drops them once the slot holds another, and an
    // open editor knows its name label is stale.
    uint32_t generation;
    // A DSP that faulted: the slot holds no module, the path still names it (so a saved
    // project keeps the user's choice), and its library stays mapped for good, since its
    // code may still run on threads it started. `stoppedText` is what the user sees.
    bool stopped;
    char stoppedText[320];  // "<description>: stopped after a fault", UTF-8
};

// Zero when the module is loaded into the process.
extern DspSlot gDspSlot;

// Forgets module and library without unloading, empties the path, clears the main
// window and initialises the lock.
void ResetSlot();

// Loads the library named by the path and takes its module 0, handing it the main window
// and its library handle. Does not call the initialise entry. Caller holds the lock (or is
// the only user of the slot), has unloaded the previous module, and the path is non-empty.
// On failure nothing is loaded and the library handle is none.
bool LoadModule();

// Calls the module's quit entry and frees its library; nothing when none is loaded.
// The path keeps its text. Caller holds the lock or is the only user of the slot.
void UnloadModule();

// Calls the loaded module's initialise entry (result unused). Caller holds the lock. A
// fault in it stops the module.
void InitialiseModule();

// The loaded module faulted: forgets it without calling any entry of it again and keeps
// its library mapped, see `stopped`. Caller holds the lock.
void StopModule();

// Effect lifetime bookkeeping, see above. [ui thread]
void AttachEffectToSlot();
void DetachEffectFromSlot();

// Scoped hold of the slot lock.
class SlotLock {
public:
    SlotLock() { EnterCriticalSection(&gDspSlot.lock); }
    ~SlotLock() { LeaveCriticalSection(&gDspSlot.lock); }
    SlotLock(const SlotLock&) = delete;
    SlotLock& operator=(const SlotLock&) = delete;
};

class RString;

// A new string naming the loaded module (its description, decoded from UTF-8), the
// stopped text after a fault, or `fallback` when none is loaded. Caller holds the lock;
// caller releases the string.
RString* DescribeModule(const wchar_t* fallback);

// The path that a saved project names: the loaded or stopped module's, else empty.
// Caller holds the lock.
bool SlotNamesAModule();
