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

#include "pacing/Rhythm.h"
#include "pacing/Sleeper.h"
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
    uint32_t wakes_[kWakes] = {};  // the last wakes' costs, in microseconds
    int wakeNext_ = 0;
    uint32_t hostWakeUs_ = 0;
    // The latest block's number and the posts from the one before to it (0: not known).
    LONG lastPost_ = 0;
    LONG round_ = 0;
};
