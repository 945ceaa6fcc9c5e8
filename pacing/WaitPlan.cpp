#include "pacing/WaitPlan.h"

#include <algorithm>

#include "pacing/Clock.h"

namespace pacing {

WaitPlan PlanSpin(int64_t now, uint32_t spinUs, const WakeCosts& c) {
    WaitPlan p;
    const bool cheap = c.wakeUs < kCheapWakeUs;
    const uint32_t us = cheap ? std::min(spinUs, 2 * c.wakeUs) : spinUs;
    p.spinUntil = now + TicksFromMicroseconds(us);
    p.yields = !cheap;
    return p;
}

bool PlanAhead(int64_t now, int64_t due, int64_t spread, int64_t span, const WakeCosts& c,
               WaitPlan* plan) {
    if (c.wakeUs < kCheapWakeUs) return false;
    const bool naps = NapsPay(c);
    // A whole wake: the poster's SetEvent, then the sleeper's return, each about one.
    const int64_t wake = 2 * TicksFromMicroseconds(c.wakeUs);
    const int64_t late = TicksFromMicroseconds(c.lateUs);
    // The spin starts a nap before the earliest time due (or a timer's worst lateness
    // before it, without naps) and ends a wake after the latest.
    const int64_t lead = naps ? TicksFromMicroseconds(c.napUs) : late;
    if (due + spread + wake <= now) return false;  // overdue: nothing to foresee
    WaitPlan p;
    p.yields = true;
    // Due within four wakes: spinning to it costs no more than the wake ahead would (and a
    // chain that waited for wakes gets back to its pace).
    if (due + spread + wake - now <= 4 * wake) {
        p.spinUntil = due + spread + wake;
        *plan = p;
        return true;
    }
    // At most four wakes' or a tenth of the span's worth of spin: a wider spread spins
    // around the time due only that long (a block outside pays a wake, which a plain spin
    // would make every block pay).
    const int64_t most = std::max(4 * wake, span / 10);
    if (lead + wake >= most) return false;
    spread = std::min(spread, (most - lead - wake) / 2);
    const int64_t earliest = due - spread;
    p.spinUntil = due + spread + wake;
    const int64_t spinFrom = earliest - lead;
    if (naps && spinFrom > now) p.napUntil = spinFrom;
    const int64_t sleepEnd = spinFrom - (naps ? late : 0);
    if (sleepEnd > now) p.sleepUntil = sleepEnd;
    *plan = p;
    return true;
}

uint32_t BoardUs(int64_t ticks) {
    return static_cast<uint32_t>(MicrosecondsFromTicks(ticks));
}

}  // namespace pacing
