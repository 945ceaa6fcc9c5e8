#include "bridge/Handoff.h"

#include <emmintrin.h>

#include <atomic>

#include "pacing/Clock.h"

namespace {

// Pauses between two reads of the clock while spinning: a read costs more than a pause.
constexpr int kPausesPerLook = 32;
// Where wakes are dear (WaitPlan.h), however free the board, a spin with a board yields its
// processor now and then once it has lasted the plan's hard spin (longer than the other side
// usually takes when both run): the system may have put the other side of the handoff on the
// spinner's processor (two threads that hand off to each other are often woken where the
// other ran, and kept there), where it would wait a time slice of the spinner's, not a few
// microseconds.
constexpr int64_t kYieldEveryUs = 4;

// Spins until `done()` or the plan's spin ends (ticks), and on while the chain moves where
// the plan follows it (`board` tells); where the plan yields, at every read of the clock it
// yields its processor when the board is crowded. Whether it came.
template <class Done>
bool SpinFor(const WaitPlan& plan, Done done, const SpinSlots* board) {
    const int64_t every = pacing::TicksFromMicroseconds(kYieldEveryUs);
    const bool yields = plan.yields && board && board->Yields();
    // Counted from the first look (a read of the clock before the first pauses would delay
    // an answer that comes at once).
    int64_t yieldAt = 0;
    for (;;) {
        for (int i = 0; i < kPausesPerLook; ++i) {
            if (done()) return true;
            _mm_pause();
        }
        const int64_t now = pacing::Now();
        if (!yieldAt) yieldAt = now + pacing::TicksFromMicroseconds(plan.hardSpinUs);
        if (now >= plan.spinUntil &&
            (!plan.followUs || !board ||
             !board->Moving(pacing::BoardUs(now), plan.followUs, plan.followUpTo))) {
            return done();
        }
        if (yields && (now >= yieldAt || board->Crowded())) {
            SwitchToThread();
            yieldAt = now + every;
        }
    }
}

enum class Planned { kCame, kRanOut, kOther };

// The phases of `plan` before the last sleep (pacing/WaitPlan.h): a timed sleep on
// `handles[0]` (this side's event) and the others, with `*sleeping` raised; naps; a spin
// where `slots` let it. `slots` are this side's entry on the board (the server's), `board`
// the board it looks at (its own entry's, or the requester's watch). kOther with `*other`
// the wait's result when a handle other than the event ended the timed sleep.
template <class Done>
Planned RunPlan(const WaitPlan& plan, Done done, volatile LONG* sleeping, const HANDLE* handles,
                DWORD count, Sleeper* sleeper, SpinSlots* slots, const SpinSlots* board,
                WaitResult* r, DWORD* other) {
    r->how = WaitResult::kSpun;
    if (done()) return Planned::kCame;
    if (plan.sleepUntil && sleeper && pacing::Now() < plan.sleepUntil) {
        // Asleep till the naps (a timer's lateness ahead of them): on no processor.
        if (slots) slots->Leave();
        InterlockedExchange(sleeping, 1);
        for (;;) {
            if (done()) {
                *sleeping = 0;
                return Planned::kCame;
            }
            const DWORD w = sleeper->SleepUntil(plan.sleepUntil, handles, count);
            if (w == WAIT_TIMEOUT) break;
            if (w == WAIT_OBJECT_0) {
                if (!done()) continue;  // a wake left from before
                *sleeping = 0;
                r->how = WaitResult::kWokenEarly;
                return Planned::kCame;
            }
            *sleeping = 0;
            *other = w;
            return Planned::kOther;
        }
        *sleeping = 0;
        if (done()) return Planned::kCame;
    }
    const bool naps = sleeper && sleeper->napUs();
    // The chain this side's block comes in moves (a companion's plans only).
    auto moving = [&] {
        return plan.followUs && board &&
               board->Moving(pacing::BoardUs(pacing::Now()), plan.followUs, plan.followUpTo);
    };
    if (plan.napUntil && naps) {
        if (slots) slots->Ahead();
        while (pacing::Now() < plan.napUntil && !moving()) {
            sleeper->Nap();
            if (done()) {
                r->how = WaitResult::kNapped;
                return Planned::kCame;
            }
        }
    }
    const bool spins = !slots || slots->Spin();
    if (spins && (plan.spinUntil || moving()) && SpinFor(plan, done, board)) {
        return Planned::kCame;
    }
    if (plan.napOnUntil && naps) {
        if (slots) slots->Ahead();
        while (pacing::Now() < plan.napOnUntil) {
            sleeper->Nap();
            if (done()) {
                r->how = WaitResult::kNapped;
                return Planned::kCame;
            }
            if (spins && moving()) {
                if (slots) slots->Spin();
                if (SpinFor(plan, done, board)) return Planned::kCame;
                if (slots) slots->Ahead();
            }
        }
    }
    if (slots) slots->Leave();
    return done() ? Planned::kCame : Planned::kRanOut;
}

}  // namespace

void HandoffRequester::Attach(HandoffSide* posted, HandoffSide* answered, HANDLE wakeServer,
                              HANDLE wakeMe, HANDLE server, Sleeper* sleeper,
                              const SpinSlots* board) {
    board_ = board;
    posted_ = posted;
    answered_ = answered;
    wakeServer_ = wakeServer;
    wakeMe_ = wakeMe;
    server_ = server;
    sleeper_ = sleeper;
    last_ = posted->number;
}

bool HandoffRequester::Post(int64_t now) {
    ++last_;
    postedAt_ = now;
    posted_->at = postedAt_;
    InterlockedExchange(&posted_->number, last_);
    if (!posted_->peerSleeping) return false;
    SetEvent(wakeServer_);
    return true;
}

HandoffRequester::Result HandoffRequester::Await(uint32_t spinUs, DWORD deadlineMs) {
    WaitPlan plan;
    plan.spinUntil = pacing::Now() + pacing::TicksFromMicroseconds(spinUs);
    return Await(plan, deadlineMs);
}

HandoffRequester::Result HandoffRequester::Await(const WaitPlan& plan, DWORD deadlineMs,
                                                 WaitResult* how) {
    const DWORD start = GetTickCount();
    const LONG n = last_;
    auto answered = [&] { return answered_->number == n; };
    WaitResult r;
    DWORD other = 0;
    HANDLE both[2] = {wakeMe_, server_};
    const Planned p = RunPlan(plan, answered, &answered_->peerSleeping, both, server_ ? 2 : 1,
                              sleeper_, nullptr, board_, &r, &other);
    Result result = Result::kTimedOut;
    if (p == Planned::kCame) {
        result = Result::kAnswered;
    } else if (p == Planned::kOther) {
        // The server ended; an answer it gave just before still counts.
        result = answered() ? Result::kAnswered : Result::kServerGone;
    } else {
        InterlockedExchange(&answered_->peerSleeping, 1);
        for (;;) {
            if (answered()) {
                result = Result::kAnswered;
                break;
            }
            const DWORD waited = GetTickCount() - start;
            if (waited >= deadlineMs) break;
            const DWORD w = WaitForMultipleObjects(server_ ? 2 : 1, both, FALSE,
                                                   deadlineMs - waited);
            if (w == WAIT_OBJECT_0) r.how = WaitResult::kWoken;
            if (w == WAIT_OBJECT_0 + 1) {
                result = answered() ? Result::kAnswered : Result::kServerGone;
                break;
            }
            if (w != WAIT_OBJECT_0 && w != WAIT_TIMEOUT) {
                result = answered() ? Result::kAnswered : Result::kServerGone;
                break;
            }
        }
        answered_->peerSleeping = 0;
    }
    // (A clock read costs about 0.1 us under Wine: not taken for what came while spinning.)
    if (r.how != WaitResult::kSpun) r.seenAt = pacing::Now();
    if (how) *how = r;
    // The answer's records are read only after its number.
    std::atomic_thread_fence(std::memory_order_acquire);
    return result;
}

void HandoffServer::Attach(HandoffSide* posted, HandoffSide* answered, HANDLE wakeRequester,
                           HANDLE wakeMe, HANDLE requester, Sleeper* sleeper, SpinSlots* slots) {
    posted_ = posted;
    answered_ = answered;
    wakeRequester_ = wakeRequester;
    wakeMe_ = wakeMe;
    requester_ = requester;
    sleeper_ = sleeper;
    slots_ = slots;
    current_ = answered->number;
}

bool HandoffServer::Await(uint32_t spinUs, HANDLE alsoWait, bool* woken) {
    WaitPlan plan;
    plan.spinUntil = pacing::Now() + pacing::TicksFromMicroseconds(spinUs);
    return Await(plan, alsoWait, woken);
}

bool HandoffServer::Await(const WaitPlan& plan, HANDLE alsoWait, bool* woken, WaitResult* how) {
    if (woken) *woken = false;
    const LONG seen = current_;
    auto posted = [&] { return posted_->number != seen; };
    HANDLE all[3] = {wakeMe_, requester_, alsoWait};
    const DWORD n = alsoWait ? 3 : 2;
    WaitResult r;
    DWORD other = 0;
    const Planned p = RunPlan(plan, posted, &posted_->peerSleeping, all, n, sleeper_, slots_,
                              slots_, &r, &other);
    if (p == Planned::kOther) {
        if (other == WAIT_OBJECT_0 + 2 && woken) *woken = true;
        return false;
    }
    if (p == Planned::kRanOut) {
        if (sleeper_) sleeper_->Rest();
        InterlockedExchange(&posted_->peerSleeping, 1);
        while (!posted()) {
            const DWORD w = WaitForMultipleObjects(n, all, FALSE, INFINITE);
            if (w == WAIT_OBJECT_0) {
                r.how = WaitResult::kWoken;
                continue;
            }
            posted_->peerSleeping = 0;
            if (w == WAIT_OBJECT_0 + 2 && woken) *woken = true;
            return false;
        }
        posted_->peerSleeping = 0;
    }
    if (r.how != WaitResult::kSpun) r.seenAt = pacing::Now();
    if (slots_) slots_->Serve();
    current_ = posted_->number;
    std::atomic_thread_fence(std::memory_order_acquire);
    postedAt_ = posted_->at;
    if (how) *how = r;
    return true;
}

bool HandoffServer::PostedWithin(uint32_t us) const {
    // A plain spin: no board, so it neither yields nor follows the chain.
    WaitPlan plan;
    plan.spinUntil = answeredAt_ + pacing::TicksFromMicroseconds(us);
    return SpinFor(plan, [this] { return posted_->number != current_; }, nullptr);
}

void HandoffServer::Answer() {
    answeredAt_ = pacing::Now();
    answered_->at = answeredAt_;
    InterlockedExchange(&answered_->number, current_);
    if (answered_->peerSleeping) SetEvent(wakeRequester_);
}
