#include "pacing/BlockPacer.h"

#include <algorithm>

#include "pacing/Clock.h"

namespace {

uint32_t ClampUs(int64_t ticks) {
    const int64_t us = pacing::MicrosecondsFromTicks(ticks);
    return us < 0 ? 0 : us > 100000 ? 100000 : static_cast<uint32_t>(us);
}

}  // namespace

void BlockPacer::Setup(Sleeper* sleeper, uint32_t wakeUs) {
    sleeper_ = sleeper;
    for (uint32_t& w : wakes_) w = wakeUs;
}

uint32_t BlockPacer::wakeUs() const {
    uint32_t sorted[kWakes];
    std::copy(wakes_, wakes_ + kWakes, sorted);
    std::sort(sorted, sorted + kWakes);
    return sorted[kWakes / 2];
}

WakeCosts BlockPacer::Costs() const {
    WakeCosts c;
    c.wakeUs = wakeUs();
    c.napUs = sleeper_ ? sleeper_->napUs() : 0;
    c.lateUs = sleeper_ ? sleeper_->lateUs() : 0;
    return c;
}

WaitPlan BlockPacer::Plan(int64_t now) const {
    const WakeCosts c = Costs();
    int64_t span = 0, spread = 0;
    WaitPlan p;
    if (!early_ && lastPosted_ && gaps_.Predict(&span, &spread) &&
        pacing::PlanAhead(now, lastPosted_ + span, spread, span, c, &p)) {
        return p;
    }
    // A wake costs the host two of the latencies measured: its own SetEvent, then this
    // thread's return.
    return pacing::PlanSpin(now, 2 * c.wakeUs, c);
}

void BlockPacer::Came(int64_t postedAt, const WaitResult& r, const WaitPlan& plan) {
    if (lastPosted_) gaps_.Add(postedAt - lastPosted_);
    lastPosted_ = postedAt;
    early_ = (plan.napUntil || plan.sleepUntil) &&
             (r.how == WaitResult::kWokenEarly ||
              (r.how == WaitResult::kNapped && r.seenAt <= plan.napUntil));
    if (r.how == WaitResult::kWoken || r.how == WaitResult::kWokenEarly) {
        // What the wake cost: from the post to this thread running.
        wakes_[wakeNext_] = ClampUs(r.seenAt - postedAt);
        wakeNext_ = (wakeNext_ + 1) % kWakes;
    }
    // Woken in its timed sleep after the sleep's end had passed: the timer came that late
    // at least.
    if (r.how == WaitResult::kWokenEarly && plan.sleepUntil && r.seenAt > plan.sleepUntil &&
        sleeper_) {
        sleeper_->NoteLate(ClampUs(r.seenAt - plan.sleepUntil));
    }
}
