// How the companion's audio thread waits for its next block (and the benchmark's floor's
// server, which waits as it does): it learns the host's rhythm from the times the module
// stamps on the blocks as it posts them (a chain's blocks come in its order on one thread,
// so each companion learns its own turn in the chain), and how much a wake costs from the
// blocks it was woken for; then it plans each wait by the rule of WaitPlan.h. Between blocks
// back to back it spins a wake's worth for the next. A block that came while it still slept
// on its timer (the host ran well ahead of its rhythm: it sped up) makes the next wait a
// plain spin. One that came in its naps cost at most a nap, and the rhythm keeps its beat
// (Rhythm::Next): the next wait wakes ahead as before.
//
// The module also numbers the blocks it posts to the host's companions (pacing/SpinSlots.h):
// from the numbers of its own last two, the companion knows its round in the chain, and
// where wakes are dear each of its spins goes on while the chain moves towards its turn
// (pacing/WaitPlan.h). And the module tells what setting the companion's event cost it: a
// wake costs the host at least that, however soon this thread ran after it (under Wine the
// woken thread may run well before the Wine server answers the SetEvent).
//
// [the audio thread that serves the blocks]
#pragma once

#include <cstdint>

#include "pacing/RecentMedian.h"
#include "pacing/Rhythm.h"
#include "pacing/Sleeper.h"
#include "pacing/SpinSlots.h"
#include "pacing/WaitPlan.h"

class BlockPacer {
public:
    // `sleeper` open (borrowed, for its nap and lateness); `wakeUs` measured at the start.
    void Setup(Sleeper* sleeper, uint32_t wakeUs);

    // The wait for the next block, planned at `now` (right after an answer).
    WaitPlan Plan(int64_t now) const;
    // A block came that the module posted at `postedAt` as its `post`th (0: not numbered),
    // seen as `r` says; `hostWakeUs` what setting this side's event lately cost the module
    // (0: not known).
    void Came(int64_t postedAt, LONG post, uint32_t hostWakeUs, const WaitResult& r,
              const WaitPlan& plan);

    // It answered a block, and plans its next wait after this. Where wakes are dear and its
    // spins yield (`slots`), it yields its processor once: the module's thread may be waiting
    // for this very processor, after a wake (under Wine its SetEvent is a round trip to the
    // Wine server, and Linux can queue that thread's return on the processor it woke this one
    // on) or where the system keeps the two threads of the handoff on one processor; the
    // spin for the next block would hold it off for the spin's hard part. The caller skips
    // it when the next block came within a couple of microseconds (back to back: the module's
    // thread runs, and the yield, under a microsecond, would only delay that block).
    // A yield that takes longer, eight answers in a row on an uncrowded board, says the
    // system keeps this thread where the module's runs, which yielding keeps up (each runs
    // every few microseconds, so the system never finds one idle enough to move): it naps
    // once, and is placed afresh when the nap ends, on an idle processor where there is one.
    // Elsewhere spins are too short to hold anybody off, and a yield could wait out a lower
    // thread's time slice.
    void Answered(const SpinSlots& slots);

    WakeCosts Costs() const;
    uint32_t wakeUs() const;

private:
    static constexpr int kWakes = 9;
    Sleeper* sleeper_ = nullptr;
    Rhythm gaps_;
    // The last block came in the plan's timed sleep: the host runs ahead of the rhythm
    // learned, so the next wait does not wake ahead.
    bool early_ = false;
    int64_t lastPosted_ = 0;
    RecentMedian<kWakes> wakes_;  // the last wakes' costs, in microseconds
    uint32_t hostWakeUs_ = 0;
    // The latest block's number and the posts from the one before to it (0: not known).
    LONG lastPost_ = 0;
    LONG round_ = 0;
    // Answers in a row after which the yield found the processor taken, the board not crowded.
    static constexpr int kTakenYields = 8;
    static constexpr int64_t kTakenYieldUs = 2;
    int takenYields_ = 0;
};
