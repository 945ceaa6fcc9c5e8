// The effect's DSP, whichever way the user chose to run it: here, in the effect's own slot
// (dsp/DspSlot.h), or in a companion program of its own (bridge/Companion.h), where a
// hang, an exit or a wrecked heap of the DSP's cannot take the host down.
//
// Both ways share the slot's path, module index, settings store, gate, generation and
// stopped text, so the effect, its editor and its record read one state however the DSP
// runs. In-process everything is exactly the slot's as before; this only adds the companion.
//
// A DSP in a companion that misses a deadline, or whose companion ends for any cause, is
// stopped as after a fault: the slot's `stopped` is set with the text "NAME: not
// responding", blocks pass their input through from then on without waiting, and the
// companion is ended. Browse, a module choice, a restored record or a restart from Config
// start a new one.
//
// Locks: the slot's gate, as before: the caller holds it (SlotLock) for Load, Initialise,
// Unload and the buffer's replacement, and a block passes it. The control requests to a
// companion have a lock of their own (`control`), taken inside the gate where both are
// taken, so that Config and GetState on other threads never mix their requests with a load.
#pragma once

#include <windows.h>

#include <cstdint>

#include "bridge/Companion.h"
#include "bridge/ThreadSchedule.h"
#include "dsp/DspSlot.h"
#include "runner/Deadlines.h"

struct DspModuleList;

// How the effect's sample buffer is re-homed into memory a companion can share, and handed
// to the companion now running (which is stopped when it cannot map it). Set by the effect;
// called by Load, under the gate.
struct SampleHome {
    void (*share)(void* owner);
    void* owner;
};

struct DspRunner {
    DspSlot slot;
    // The user's choice for the next load: a companion of its own. Kept in the record.
    bool ownProcess;
    // With the slot at 24 bits: the check saw the DSP change nothing at either depth as it
    // was set, so it is checked again whenever its Config dialog closes. Kept in the record.
    bool depthUnproven;
    // The companion of the DSP now chosen (running, stopped or not responding); null for a
    // DSP that runs here or none. Replaced under the gate and `control`.
    Companion* companion;
    // The module's description in the companion, UTF-8.
    char description[kCompanionTextBytes];
    // The next block waits kFirstBlock: set by loads and by Config.
    volatile LONG firstBlock;
    // The effect's sample buffer when the DSP runs in a companion, shared with it.
    SharedSamples samples;
    SampleHome home;
    SRWLOCK control;
    // The sequence of the companion's settings last taken into the store.
    LONG settingsTaken;
    // Config was opened in the companion and its close not yet seen.
    bool configPending;
    // Its close was seen by Poll, and not yet taken by the editor (TakeConfigClosed).
    volatile LONG configClosed;
    // How the thread that hands the blocks is scheduled, for the companion's audio thread to
    // run them alike; looked at anew for each companion. [audio thread, in a block]
    HostSchedule hostSchedule;

    // Like the slot's. [ui thread] when the effect is made and destroyed.
    void Reset();
    void Destroy();

    // The slot's LoadModule, run the way `ownProcess` says: in a companion, the program is
    // started, handed the sample buffer and the settings, and loads the DSP there. Caller
    // holds the gate, has unloaded the previous DSP, and the path is non-empty.
    bool Load();
    // The initialise entry. Caller holds the gate.
    void Initialise();
    // Quits and unloads the DSP; a companion is asked to quit and end (and ended after its
    // deadline), and its last settings are taken. Caller holds the gate.
    void Unload();

    // Whether a DSP runs in a companion now (not stopped). Caller holds the gate or is in
    // a block.
    bool RunsRemotely() const { return companion && !slot.stopped; }
    // Whether a saved project names this DSP, and the text that names it. Caller holds the
    // gate.
    bool NamesAModule() const { return slot.NamesAModule() || RunsRemotely(); }
    const char* ModuleText() const {
        return RunsRemotely() ? description : slot.ModuleText();
    }

    // [audio thread, in a block] Runs `frames` frames at byte `offset` of the shared
    // buffer through the companion's DSP; the sample entry's answer goes to `result`. False
    // when the block passes through instead: the DSP faulted, missed its deadline or its
    // companion ended (it is stopped now), or there is no buffer to share.
    bool RunBlock(int32_t frames, int32_t rate, uint32_t offset, uint32_t mxcsr, uint16_t x87,
                  int* result);
    // [in a block, or caller holds the gate] The shared buffer was replaced: the companion
    // maps it instead. False when it could not (it is stopped then).
    bool HandOverSamples();

    // [ui thread] Lists the modules of `path`: in-process, or (`inCompanion`) in a companion
    // started for the listing alone. False when it is no DSP library.
    bool ListModules(const wchar_t* path, bool inCompanion, DspModuleList* list);
    // [ui thread] Opens the DSP's configuration without the gate (audio keeps running): here,
    // as the editor did, or in the companion, whose dialog runs there while this returns.
    // True when it was opened; false when there is none or it is open already, or when the
    // companion missed the request's deadline or had ended (it is stopped then, as "not
    // responding"; takes the gate for that).
    bool Configure();
    // [ui thread] Whether the companion's configuration dialog is open.
    bool ConfigOpen();
    // [ui thread] Whether a companion's configuration dialog has closed since last asked.
    bool TakeConfigClosed() { return InterlockedExchange(&configClosed, 0) != 0; }
    // [ui thread] Notes what the companion did on its own since last asked: a dialog that
    // closed (its settings are taken and written), a DSP it stopped after a fault. Takes the
    // gate briefly when the DSP must be stopped here too.
    void Poll();
    // [ui thread] The companion's latest settings into the store (when there is one), then
    // the store's file up to date. Takes the gate briefly.
    void FlushSettings();

private:
    // The DSP in the companion (`which`, when given: only that one) is stopped with `why`
    // after its name, and the companion ended. Caller holds the gate or is in a block.
    void Lose(const char* why, const Companion* which = nullptr);
    // The companion's latest settings into the store. Caller holds `control`.
    void TakeSettings();
    // Ends and forgets the companion, its settings taken. Caller holds the gate and
    // `control`.
    void EndCompanion(bool askToQuit);
};
