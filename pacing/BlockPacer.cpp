#include "pacing/BlockPacer.h"

#include <algorithm>

#include "pacing/Clock.h"
#include "pacing/SpinBoardLayout.h"

namespace {

// The longest cost a measure of this pacer counts.
uint32_t ClampUs(int64_t ticks) {
    return pacing::ClampedMicroseconds(ticks, 100000);
}

}  // namespace

void BlockPacer::Setup(Sleeper* sleeper, uint32_t wakeUs) {
    sleeper_ = sleeper;
    wakes_.Fill(wakeUs);
}

uint32_t BlockPacer::wakeUs() const {
    return std::max(wakes_.median(), hostWakeUs_);
}

WakeCosts BlockPacer::Costs() const {
    WakeCosts c;
    c.wakeUs = wakeUs();
    c.napUs = sleeper_ ? sleeper_->napUs() : 0;
    c.lateUs = sleeper_ ? sleeper_->lateUs() : 0;
    return c;
}

void BlockPacer::Answered(const SpinSlots& slots) {
    if (!slots.Yields() || wakeUs() < pacing::kCheapWakeUs) return;
    const int64_t before = pacing::Now();
    SwitchToThread();
    // A yield on a processor of its own returns within a microsecond or so.
    const bool taken = pacing::Now() - before > pacing::TicksFromMicroseconds(kTakenYieldUs);
    if (!taken || slots.Crowded()) {
        takenYields_ = 0;
    } else if (++takenYields_ >= kTakenYields) {
        takenYields_ = 0;
        if (sleeper_) sleeper_->Nap();
    }
}

WaitPlan BlockPacer::Plan(int64_t now) const {
    const WakeCosts c = Costs();
    int64_t span = 0, spread = 0;
    WaitPlan p;
    const bool foreseen =
        !early_ && lastPosted_ && gaps_.PredictBeat(&span, &spread) &&
        pacing::PlanAhead(now, lastPosted_ + gaps_.Next(span), spread, span, c, &p);
    // A wake costs the host two of the latencies measured: its own SetEvent, then this
    // thread's return.
    if (!foreseen) p = pacing::PlanSpin(now, 2 * c.wakeUs, c);
    if (c.wakeUs < pacing::kCheapWakeUs || !p.spinUntil) return p;
    // Its spin goes on while the chain moves towards its turn, up to the posts of two rounds
    // (and two more: the module's count may lose one to a race between its threads).
    if (round_ > 0) {
        p.followUs = 2 * c.wakeUs;
        p.followUpTo = static_cast<LONG>(static_cast<uint32_t>(lastPost_) + 2 * round_ + 2);
    }
    // A block it foresaw may come late: it naps on a while.
    if (foreseen && pacing::NapsPay(c)) {
        const int64_t wake = pacing::TicksFromMicroseconds(2 * c.wakeUs);
        p.napOnUntil = p.spinUntil + std::max(4 * wake, span / 10);
    }
    return p;
}

void BlockPacer::Came(int64_t postedAt, LONG post, uint32_t hostWakeUs, const WaitResult& r,
                      const WaitPlan& plan) {
    if (lastPosted_) gaps_.Add(postedAt - lastPosted_);
    lastPosted_ = postedAt;
    // The chain's round: at most as many posts as the board has entries (the count wraps:
    // taken unsigned).
    const uint32_t round = static_cast<uint32_t>(post) - static_cast<uint32_t>(lastPost_);
    round_ =
        lastPost_ && post && round > 0 && round <= kSpinBoardEntries ? static_cast<LONG>(round) : 0;
    lastPost_ = post;
    if (hostWakeUs) hostWakeUs_ = std::min<uint32_t>(hostWakeUs, 100000);
    early_ = plan.sleepUntil && r.how == WaitResult::kWokenEarly;
    if (r.how == WaitResult::kWoken || r.how == WaitResult::kWokenEarly) {
        // What the wake cost: from the post to this thread running.
        wakes_.Add(ClampUs(r.seenAt - postedAt));
    }
    // Woken in its timed sleep after the sleep's end had passed: the timer came that late
    // at least.
    if (r.how == WaitResult::kWokenEarly && plan.sleepUntil && r.seenAt > plan.sleepUntil &&
        sleeper_) {
        sleeper_->NoteLate(ClampUs(r.seenAt - plan.sleepUntil), r.seenAt);
    }
    if (sleeper_) sleeper_->Age(postedAt);
}
