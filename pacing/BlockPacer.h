// How the companion's audio thread waits for its next block (and the benchmark's floor's
// server, which waits as it does): it learns the host's rhythm from the times the module
// stamps on the blocks as it posts them (a chain's blocks come in its order on one thread,
// so each companion learns its own turn in the chain), and how much a wake costs from the
// blocks it was woken for; then it plans each wait by the rule of WaitPlan.h. Between blocks
// back to back it spins a wake's worth for the next. A block that came before the plan's
// spin (the host ran ahead of its rhythm) makes the next wait a plain spin: a rhythm learned
// from blocks that waited for wakes would otherwise keep the companion napping through a
// chain that could run at the spin's pace.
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
    // A block came that the module posted at `postedAt`, seen as `r` says.
    void Came(int64_t postedAt, const WaitResult& r, const WaitPlan& plan);

    WakeCosts Costs() const;
    uint32_t wakeUs() const;

private:
    static constexpr int kWakes = 9;
    Sleeper* sleeper_ = nullptr;
    Rhythm gaps_;
    // The last block came before the plan's spin (in its naps or its timed sleep): the host
    // runs ahead of the rhythm learned (a chain that got faster, a host that sped up), so
    // the next wait does not wake ahead.
    bool early_ = false;
    int64_t lastPosted_ = 0;
    uint32_t wakes_[kWakes] = {};  // the last wakes' costs, in microseconds
    int wakeNext_ = 0;
};
