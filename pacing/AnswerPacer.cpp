#include "pacing/AnswerPacer.h"

#include "pacing/Clock.h"

WaitPlan AnswerPacer::Plan(int64_t postedAt, uint32_t spinUs) const {
    int64_t span = 0, spread = 0;
    WaitPlan p;
    // Only an answer that takes longer than a wake is worth waiting for ahead.
    if (spans_.Predict(&span, &spread) &&
        span - spread > pacing::TicksFromMicroseconds(costs_.wakeUs) &&
        pacing::PlanAhead(postedAt, postedAt + span, spread, span, costs_, &p)) {
        return p;
    }
    p = pacing::PlanSpin(postedAt, spinUs, costs_);
    p.hardSpinUs = kAnswerHardSpinUs;
    return p;
}
