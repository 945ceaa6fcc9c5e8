// How a side of a handoff (bridge/Handoff.h) passes the time until what it waits for comes:
// the phases of one wait, in order, each ended early by what it waits for, and the rule that
// plans them from what a wake, a nap and a timed sleep cost where it runs (Sleeper.h).
//
// The rule. A side spins only as long as a wake would cost, except ahead of what is due at a
// known time. A wake costs two of the latencies a side measures (from one thread's SetEvent
// to the woken thread running): the poster's SetEvent, then the sleeper's return.
//  - Where a wake costs next to nothing (a latency under kCheapWakeUs, as on Windows), it
//    spins as long as a wake costs and then sleeps on its event: waking is cheaper than any
//    spin.
//  - Where it costs more (a round trip through the Wine server, 50-200 us), and what it waits
//    for comes in a steady rhythm, it wakes ahead: it sleeps on its event with a timer until
//    the timer's worst lateness before the earliest time due, then naps (where a nap is
//    shorter than two wakes: no other thread has to end it), then spins from a nap before
//    the earliest time due until a wake's cost past the latest. Only where that spin would
//    be short: at most four wakes' or a tenth of the span's worth.
//    What is due within four wakes is spun for all the way.
//  - Between blocks it does not foresee, the companion spins a wake's cost.
//  - Else it spins as long as it was told (a wake's cost for the next block, the module's
//    usual spin for an answer), then sleeps on its event.
//  - A companion's spin goes on past its end while the chain it belongs to moves towards its
//    turn (where wakes are dear): as long as the module posted a block to a companion of the
//    host within a wake's cost, and no more blocks than twice the companion's round in the
//    chain since its own (SpinSlots.h). A chain slowed once (a companion preempted, a host
//    that paused) so gets back to its pace: otherwise each companion would learn a rhythm
//    of blocks that waited for wakes, and the wakes would keep it.
//  - Where naps pay, a companion that foresaw its block naps on a while after its spin ran
//    out (four wakes' or a tenth of its rhythm's worth), looking after each nap for its block
//    and for its chain moving: a host late for once then finds it napping, which costs the
//    host nothing (it sets no event) and the block at most a nap, rather than a wake. While
//    it naps ahead of the spin it likewise spins at once when the chain moves.
//  - Where wakes are dear, on a crowded spin board every spin yields its processor at each
//    look (SpinSlots.h).
// What comes early, or after the plan ran out, pays one wake: the other side sees this side
// sleeping and sets its event.
#pragma once

#include <windows.h>

#include <cstdint>

// How long a spin runs before it yields its processor now and then, unless told otherwise.
constexpr uint32_t kHardSpinUs = 20;

struct WaitPlan {
    int64_t sleepUntil = 0;  // first: sleep on the event and the timer until then (0: none)
    int64_t napUntil = 0;    // then nap, looking after each, until then (0: none)
    int64_t spinUntil = 0;   // then spin until then where the board lets it (0: none)
    // Then spin on while the module posted a block within `followUs`, and no more posts than
    // `followUpTo` so far (0: no following).
    uint32_t followUs = 0;
    LONG followUpTo = 0;
    // Then nap on until then, looking after each nap for what it waits for, and spinning
    // again whenever the chain moves (0: none).
    int64_t napOnUntil = 0;
    // Where wakes are dear, a spin yields its processor at each look on a crowded board, and
    // on any other every few microseconds once it has lasted `hardSpinUs` (Handoff.cpp says
    // why). Where they are cheap its spins are too short to yield: it sleeps after them, and
    // a thread that yields there (SwitchToThread) may wait out a lower one's time slice.
    bool yields = false;
    uint32_t hardSpinUs = kHardSpinUs;
    // After all of them: sleep on the event, until it comes or the wait's deadline.
};

// How one wait ended.
struct WaitResult {
    enum How { kSpun, kNapped, kWokenEarly, kWoken };
    How how = kSpun;     // found spinning (or at once), after a nap, woken in the timed sleep,
                         // woken after the plan ran out
    int64_t seenAt = 0;  // when this side saw it (ticks); 0 for what came while it spun
};

// What waking costs where a side runs, in microseconds.
struct WakeCosts {
    uint32_t wakeUs = 0;  // a wake through an event
    uint32_t napUs = 0;   // a nap; 0: none
    uint32_t lateUs = 0;  // how late a timed sleep ends, at most
};

namespace pacing {

// Below this a wake costs next to nothing: no spin beyond it, and no wake ahead.
constexpr uint32_t kCheapWakeUs = 20;

inline bool NapsPay(const WakeCosts& c) {
    return c.wakeUs >= kCheapWakeUs && c.napUs != 0 && c.napUs < 2 * c.wakeUs;
}

// A wait that spins `spinUs` from `now` and then sleeps (only a wake's worth where wakes are
// cheap).
WaitPlan PlanSpin(int64_t now, uint32_t spinUs, const WakeCosts& c);
// A wait for what is due at `due` (ticks), within `spread` of it, after spans of `span`: the
// wake ahead, when the rule allows it; false when it does not (`plan` is left alone).
bool PlanAhead(int64_t now, int64_t due, int64_t spread, int64_t span, const WakeCosts& c,
               WaitPlan* plan);
// Microseconds of the counter modulo 2^32, for the board.
uint32_t BoardUs(int64_t ticks);

}  // namespace pacing
