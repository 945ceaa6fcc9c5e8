// One companion program, as the module sees it: quillon-dsp.exe, started beside this module
// to run one effect's DSP in a process of its own, so that nothing the DSP does (a hang, an
// exit, a wrecked heap, a fault in the program's own code) can take the host down.
//
// What only the pair shares. The section of CompanionLayout.h and the four events are made
// unnamed; the companion inherits them, and a handle to this process that can only be waited
// on, through an explicit list (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so it gets none of the
// host's other handles, not even its standard ones. No other process can open them by a name. The host's windows are
// never handed over: the DSP's Winamp window in the companion is owned by nothing of the
// host's.
//
// Lifetime. Every companion is put in one job object of this process that kills its
// processes when it closes, so a host that dies or is killed takes its companions with it;
// the companion also watches this process and ends itself when it is gone.
//
// Deadlines. Every request waits at most the time its caller gives. A request that misses
// it, or whose companion ended, ends the companion (TerminateProcess, which does not wait):
// from then on Dead() is true and every request answers kStatusNone at once.
//
// Spinning. All companions of this process share one spin board (pacing/SpinBoardLayout.h),
// made with the first: when more of them want a processor than this process has, less the
// one the host's audio thread keeps, every spin yields its processor at each look, the audio
// thread's wait for an answer too. Each companion has an entry there for its life; the
// module clears it when the companion ends, whatever the companion left in it. The audio
// thread numbers the blocks it posts to them on the board, and tells each companion with its
// block what setting the companion's event cost it lately.
//
// Threads. Control requests: one thread at a time (the caller serialises; the effect's lock
// does, or the editor's thread). Audio requests: the effect's audio thread, or a thread that
// holds the effect's gate. Terminate and Dead: any thread.
#pragma once

#include <windows.h>

#include <cstdint>

#include "bridge/CompanionLayout.h"
#include "pacing/AnswerPacer.h"
#include "pacing/RecentMedian.h"
#include "pacing/Sleeper.h"
#include "pacing/SpinSlots.h"

class Companion {
public:
    // Starts the program beside this module and waits until it serves its section, at most
    // `deadlineMs`. Null when it cannot be started or does not come up in time (nothing is
    // left running). [ui thread]
    static Companion* Start(DWORD deadlineMs);
    // The program's path: quillon-dsp.exe in this module's folder.
    static bool ProgramPath(wchar_t* path, DWORD units);

    // Ends the companion if it still runs and closes everything. [ui thread]
    ~Companion();
    Companion(const Companion&) = delete;
    Companion& operator=(const Companion&) = delete;

    // The shared records: the caller writes a request into them before calling, and reads
    // the answer after a call that answered kStatusOk (or another status it gave).
    CompanionShared& shared() { return *shared_; }

    // Control request `code` (request fields written by the caller). The companion's
    // answer, or kStatusNone when it missed `deadlineMs` or ended (it is then ended).
    int32_t Control(int32_t code, DWORD deadlineMs);
    // Audio request (block fields written by the caller), likewise; spins `spinUs` first,
    // or, for a block, waits ahead of an answer it foresees (pacing/AnswerPacer.h).
    int32_t Audio(int32_t code, uint32_t spinUs, DWORD deadlineMs);

    // Hands `section` (of this process) to the companion's table; its value there, or 0.
    uint32_t HandOver(HANDLE section);

    // After kControlQuit: waits at most `deadlineMs` for the program to end, then ends it.
    void AwaitEnd(DWORD deadlineMs);
    // Ends the program now. [any thread]
    void Terminate();
    // Whether it was ended or ended by itself (as far as a request found). [any thread]
    bool Dead() const { return dead_ != 0; }
    // Whether the process has ended, asked of the system. [any thread]
    bool Ended() const;
    HANDLE process() const { return process_; }
    DWORD processId() const { return processId_; }

private:
    Companion() = default;
    int32_t Answer(HandoffRequester::Result r, int32_t status);

    HANDLE section_ = nullptr;
    CompanionShared* shared_ = nullptr;
    HANDLE events_[4] = {};  // control: the companion's, ours; audio: the companion's, ours
    HANDLE process_ = nullptr;
    DWORD processId_ = 0;
    HandoffRequester control_, audio_;
    volatile LONG dead_ = 0;
    int boardEntry_ = -1;  // on the spin board, or none
    bool held_ = false;    // holds the host schedule's watch
    // The audio thread's waits for the answers: its timer and naps, and the blocks' answers
    // so far; its look at the spin board; what its latest SetEvents of the companion's audio
    // event cost (microseconds, the last five).
    Sleeper sleeper_;
    AnswerPacer answers_;
    SpinSlots board_;
    RecentMedian<5> wakes_;
};

// A section of memory to share with companions: the effect's sample buffer when its DSP runs
// in a process of its own. [ui thread, or the audio thread inside the effect's gate]
struct SharedSamples {
    HANDLE section = nullptr;
    void* view = nullptr;
    uint32_t bytes = 0;

    // A new section of `bytes`, mapped here; false when it cannot be had (nothing changes).
    bool Make(uint32_t size);
    void Free();
};
