// How the module's audio thread waits for a companion's answer to a block: a DSP whose
// blocks take about as long every time, and longer than a wake, is waited for ahead of its
// answer by the rule of WaitPlan.h (the thread sleeps and naps, and spins from shortly
// before the answer is due), so that its answer needs no wake through the system and the
// host's thread leaves its processor to the companion meanwhile; any other spins the usual
// time and then sleeps. The wake's, the nap's and the timer's costs are the companion's, as
// it measured them on this machine (a companion's words are checked before they are used).
//
// [the audio thread that runs the blocks, or one holding the effect's gate]
#pragma once

#include <cstdint>

#include "pacing/Rhythm.h"
#include "pacing/WaitPlan.h"

class AnswerPacer {
public:
    // How long the thread spins for an answer it does not foresee before it yields now and
    // then (WaitPlan.h), in microseconds: a usual DSP's block comes back within it, and a
    // companion the system put on this thread's processor gets it within a few more. (Not
    // learnt from the answers: they take as long as this spin where that happens.)
    static constexpr uint32_t kAnswerHardSpinUs = 2;

    void Setup(const WakeCosts& costs) { costs_ = costs; }

    // The wait for the answer to a block posted at `postedAt`; `spinUs` the usual spin.
    WaitPlan Plan(int64_t postedAt, uint32_t spinUs) const;
    // The answer came at `answeredAt`.
    void Came(int64_t postedAt, int64_t answeredAt) { spans_.Add(answeredAt - postedAt); }

private:
    WakeCosts costs_;
    Rhythm spans_;
};
