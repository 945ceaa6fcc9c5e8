// The slot holding the one Winamp DSP module that an effect runs. Each effect has its own
// slot, with its own library instance (see DspLibrary.h), so that two effects never share
// one DSP's state, and its own lock, so that two effects' blocks never wait for each other.
//
// Lock discipline: `gate` serialises replacing the module (Browse, SetState, Close) against
// running audio through it (Process) for this slot's effect: Process passes it for each block
// (BlockLock), everything else holds it (SlotLock), and every wait at it answers the window
// messages other threads send (see SlotGate.h). The operations below never take it
// themselves; the caller holds it, or is the only user of the slot (its effect being made or
// destroyed).
#pragma once

#include <windows.h>

#include <cstdint>

#include "base/DspModule.h"
#include "base/FloatState.h"
#include "base/GuardedCall.h"
#include "base/SlotGate.h"
#include "winamp/WinampWindow.h"

constexpr int kPathUnits = 520;  // 519 units of path and the terminating zero

class SettingsStore;
struct DspLibrary;
struct RedirectedLibrary;

struct DspSlot {
    wchar_t path[kPathUnits];  // the DSP library's path; empty when path[0] == 0
    DspModule* module;         // none when no DSP is loaded; owned by the library
    int moduleIndex;           // which of the library's modules LoadModule takes
    HMODULE library;           // valid while `module` is set
    DspLibrary* instance;      // the mapped instance `library` is the handle of
    HWND mainWindow;           // the host's: owner of the Winamp windows made from now on
    // The Winamp window the module was given as its parent (made before its library was
    // loaded), and what it tells of the playback. Valid while `module` is set.
    WinampWindow* winamp;
    WinampPlayback* playback;
    // The effect's DSP settings (one reference; null only when memory ran out), which
    // the loaded library's own INI and registry calls are served from (`served`, set from
    // the library's mapping until its table is put back). Replaced under the gate.
    SettingsStore* settings;
    RedirectedLibrary* served;
    SlotGate gate;
    // Changes whenever the module is loaded, unloaded or stopped, under the lock: frames
    // queued from one module are dropped once the slot holds another, and an open editor
    // knows its name label is stale.
    uint32_t generation;
    // A DSP that faulted: the slot holds no module, the path still names it (so a saved
    // project keeps the user's choice), and its library stays mapped for good, since its
    // code may still run on threads it started. `stoppedText` is what the user sees.
    bool stopped;
    char stoppedText[320];  // "<description>: stopped after a fault", UTF-8
    // The depth the module's samples are handed at: 16, or 24 (packed 3-byte samples) when
    // the user chose it. Changed under the lock, with the generation moved; read by blocks.
    int bits;

    // Forgets module and library without unloading, empties the path, clears the main
    // window, gives the slot a new empty settings store and initialises the gate. [ui thread]
    // when the effect is made.
    void ResetSlot();
    // Unloads the module, writes the settings store's file and lets it go, and deletes the
    // gate. [ui thread] when the effect is destroyed; a block still in progress on another
    // thread ends first.
    void DestroySlot();

    // Makes a Winamp window, loads the library named by the path (this slot's own instance
    // of it), serves its imports from the settings store and takes its module
    // `moduleIndex`, handing it the window as its parent and its library handle. Does not
    // call the initialise entry. Caller holds the lock, has unloaded the previous module,
    // and the path is non-empty. On failure (the library cannot be loaded or has no such
    // module) nothing is loaded and the library handle is none.
    bool LoadModule();
    // Calls the module's quit entry, puts its library's import table back, destroys its
    // Winamp window and frees its library (or keeps it mapped while windows of its code are
    // open); nothing when none is loaded. The path keeps its text. Caller holds the lock.
    // False when the quit entry faulted.
    bool UnloadModule();
    // Calls the loaded module's initialise entry. Caller holds the lock. A fault in it stops
    // the module. The entry's answer, which nothing else uses, goes to `result` when given
    // (left as it is without an entry or after a fault): a probe reports it.
    void InitialiseModule(int* result = nullptr);
    // The loaded module faulted: forgets it without calling any entry of it again, puts its
    // library's import table back and keeps the library mapped, see `stopped`. Caller holds
    // the lock.
    void StopModule();
    // The slot's DSP is stopped, for the reason `why` (": stopped after a fault") after its
    // `description` (read under the guard; "DSP plug-in" when it has none): `stopped` and
    // its text set, the generation moved. Touches no module. Caller holds the lock.
    void StopWith(const char* description, const char* why);

    // Runs `m`'s sample entry (read from its record every block: DSPs replace their own
    // entries) on `frames` frames at `samples`, at the slot's depth, under the caller's float state and the
    // guard, and notes the frames played for the Winamp window. The entry's answer goes to
    // `result` (left as it is without an entry). False when it faulted: the module is
    // stopped then, and the caller passes the block through. [audio thread] Inside the
    // block's pass of the gate; `fp` has done the conversions before.
    bool RunSamples(DspModule* m, short* samples, int frames, int rate, BlockFloatState& fp,
                    int* result) {
        DspSampleEntry entry = m->modifySamples;
        if (!entry) return true;
        fp.ForDsp();
        const bool returned =
            GuardedCall([&] { *result = entry(m, samples, frames, bits, 2, rate); });
        fp.AfterDsp();
        if (playback) NotePlayed(playback, frames, rate);
        if (!returned) StopModule();
        return returned;
    }

    // Swaps in `next` as the settings store (taking over its reference) and hands back the
    // one it held, which the caller flushes and releases once the lock is left. Caller holds
    // the lock, and has unloaded the module (whose quit entry wrote to the old store).
    SettingsStore* ReplaceSettings(SettingsStore* next);
    // Brings the current store's file up to date. [ui thread] Takes the lock briefly, and
    // writes the file after leaving it.
    void FlushSettings();

    // Whether a saved project names this slot's DSP: a loaded or stopped module's path.
    // Caller holds the lock.
    bool NamesAModule() const { return module || stopped; }
    // What names the module while NamesAModule(): the loaded module's description (UTF-8,
    // as the DSP hands it; null when it has none), or the stopped text after a fault. The
    // effect makes the host's string of it. Caller holds the lock; borrowed, valid until the
    // lock is left.
    const char* ModuleText() const { return module ? module->description : stoppedText; }

private:
    // The slot holds no module, library, instance or window any more; nothing is called.
    void ForgetModule();
    // Puts the library's import table back; RestoreImports's answer.
    bool EndServing();
};

// Scoped hold of a slot's gate, for anything but a block: waits for the block in progress,
// answering sent messages, and keeps blocks out until it ends. [any thread]
class SlotLock {
public:
    explicit SlotLock(DspSlot& slot) : slot_(slot) { slot_.gate.Hold(); }
    ~SlotLock() { slot_.gate.Release(); }
    SlotLock(const SlotLock&) = delete;
    SlotLock& operator=(const SlotLock&) = delete;

private:
    DspSlot& slot_;
};

// Scoped pass of a slot's gate for one block; the last thing that touches the slot when it
// ends. [audio thread]
class BlockLock {
public:
    explicit BlockLock(DspSlot& slot) : gate_(slot.gate), entry_(gate_.EnterBlock()) {}
    ~BlockLock() { gate_.LeaveBlock(entry_); }
    BlockLock(const BlockLock&) = delete;
    BlockLock& operator=(const BlockLock&) = delete;

private:
    SlotGate& gate_;
    const SlotGate::Entry entry_;
};
