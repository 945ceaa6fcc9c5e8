// A request and its answer between two processes, over words in memory they share.
//
// One side (the requester: the module in the host) posts numbered requests; the other (the
// server: the companion program) answers each by its number. Either side that has to wait
// passes the time as its plan says (pacing/WaitPlan.h: a timed sleep, naps, a spin) and then
// sleeps on an event of its own, which the other side sets only when it sees the sleeper's
// flag. Under Wine a wake through the system costs tens of microseconds (SetEvent alone is a
// round trip to the Wine server), while two processes spinning on one shared word see each
// other's store within a microsecond: so a block run back to back never touches the system,
// a block that comes when the server planned it needs no wake either, and a side that waits
// longer than its plan pays one wake. Where more companions of the host want a processor
// than it has to spare, every spin yields its processor at each look (pacing/SpinSlots.h).
//
// The protocol. Posting stores the request number with a locked exchange (a full barrier on
// x86) and then reads the server's sleeping flag; a server about to sleep sets its flag with
// a locked exchange and then reads the request number once more. So of the two, at least
// one sees the other: either the server finds the request, or the requester sees the flag
// and sets the event. Answers go the same way round with the requester's flag. A timed sleep
// raises the flag as any sleep does; a nap does not (a nap ends by itself, and the side looks
// after each). The events are auto-reset; a wake that finds nothing new is simply waited
// again.
//
// Every wait of the requester has a deadline and ends as well when the server's process
// ends; the server's wait ends when the requester's process ends. Neither side trusts the
// other's words beyond the numbers compared here (and the time a request was posted, which
// only plans the next wait).
#pragma once

#include <windows.h>

#include <cstdint>

#include "pacing/Clock.h"
#include "pacing/Sleeper.h"
#include "pacing/SpinSlots.h"
#include "pacing/WaitPlan.h"

// One side's words of a handoff, at the head of a cache line of their own. The rest of the
// line may hold the side's record (what the requester asks, or the server's answer; see
// CompanionLayout.h): the other side then reads the record with the number, on the line it
// has just fetched, and a round trip moves two lines, one each way.
struct HandoffSide {
    volatile LONG number;        // the latest request posted, or answered; this side's
    volatile LONG peerSleeping;  // 1 while the other side waits on its event; written by it
    volatile LONGLONG at;        // when `number` was written (performance counter), before it
};
static_assert(sizeof(HandoffSide) == 16, "the head of a line");

// The shared words of a handoff with no records on its lines: each side's words on a cache
// line of their own, so that a spinning reader does not take the line the writer is about to
// store to.
struct alignas(64) HandoffWords {
    alignas(64) HandoffSide posted;    // the requester's
    alignas(64) HandoffSide answered;  // the server's
};
static_assert(sizeof(HandoffWords) == 128, "two cache lines, one per side");

// The requester's side. [one thread at a time: the caller serialises its requests]
class HandoffRequester {
public:
    enum class Result { kAnswered, kTimedOut, kServerGone };

    // `posted` and `answered` (or both of `words`) shared; `wakeServer` the server's event
    // (set), `wakeMe` this side's (waited); `server` the server's process (waited: its end
    // ends a wait). Borrowed. `sleeper`, when given, serves a plan's timed sleeps and naps
    // (without one, a plan only spins); `board`, when given, makes its spins yield on a
    // crowded spin board (pacing/SpinSlots.h).
    void Attach(HandoffSide* posted, HandoffSide* answered, HANDLE wakeServer, HANDLE wakeMe,
                HANDLE server, Sleeper* sleeper = nullptr, const SpinSlots* board = nullptr);
    void Attach(HandoffWords* words, HANDLE wakeServer, HANDLE wakeMe, HANDLE server,
                Sleeper* sleeper = nullptr, const SpinSlots* board = nullptr) {
        Attach(&words->posted, &words->answered, wakeServer, wakeMe, server, sleeper, board);
    }

    // Posts the next request (the caller has written what it asks beforehand), stamped
    // `now`: whether the server slept, so that this set its event.
    bool Post(int64_t now);
    bool Post() { return Post(pacing::Now()); }
    // When the latest request was posted (ticks).
    int64_t postedAt() const { return postedAt_; }
    // Waits for the answer to the request just posted as `plan` says, then sleeps until
    // `deadlineMs` after the call. The caller reads the answer after kAnswered; `how`, when
    // given, tells how it came.
    Result Await(const WaitPlan& plan, DWORD deadlineMs, WaitResult* how = nullptr);
    // Spins up to `spinUs`, then sleeps until `deadlineMs` from now.
    Result Await(uint32_t spinUs, DWORD deadlineMs);
    // When the server says it answered the latest request (ticks; read after kAnswered):
    // what the answer took, however late this side saw it.
    int64_t answeredAt() const { return answered_->at; }
    // Post, then Await.
    Result Call(uint32_t spinUs, DWORD deadlineMs) {
        Post();
        return Await(spinUs, deadlineMs);
    }

private:
    HandoffSide* posted_ = nullptr;    // written here
    HandoffSide* answered_ = nullptr;  // read here
    HANDLE wakeServer_ = nullptr, wakeMe_ = nullptr, server_ = nullptr;
    Sleeper* sleeper_ = nullptr;
    const SpinSlots* board_ = nullptr;
    LONG last_ = 0;  // the number of the latest request posted
    int64_t postedAt_ = 0;
};

// The server's side. [one thread]
class HandoffServer {
public:
    // `sleeper` as the requester's; `slots`, when given, are its entry on the spin board,
    // which says whether it may spin and whether its spins must yield (without them it always
    // may spin, and never yields).
    void Attach(HandoffSide* posted, HandoffSide* answered, HANDLE wakeRequester, HANDLE wakeMe,
                HANDLE requester, Sleeper* sleeper = nullptr, SpinSlots* slots = nullptr);
    void Attach(HandoffWords* words, HANDLE wakeRequester, HANDLE wakeMe, HANDLE requester,
                Sleeper* sleeper = nullptr, SpinSlots* slots = nullptr) {
        Attach(&words->posted, &words->answered, wakeRequester, wakeMe, requester, sleeper,
               slots);
    }

    // Waits for the next request as `plan` says, then sleeps. False when the requester's
    // process ended (or the wait failed). `alsoWait`, if given, is one more handle whose
    // signal ends the wait (the answer is then false, `*woken` true). `how`, when given,
    // tells how the request came.
    bool Await(const WaitPlan& plan, HANDLE alsoWait = nullptr, bool* woken = nullptr,
               WaitResult* how = nullptr);
    // Spins up to `spinUs`, then sleeps.
    bool Await(uint32_t spinUs, HANDLE alsoWait = nullptr, bool* woken = nullptr);
    // When the request Await returned for was posted, as the requester says (ticks).
    int64_t postedAt() const { return postedAt_; }
    // Answers the request Await returned for (the caller has written the answer).
    void Answer();
    // When the latest answer was given (ticks, this side's clock).
    int64_t answeredAt() const { return answeredAt_; }
    // Whether the next request is posted within `us` of the latest answer (it looks, without
    // sleeping or yielding): blocks back to back come that soon.
    bool PostedWithin(uint32_t us) const;

private:
    HandoffSide* posted_ = nullptr;    // read here
    HandoffSide* answered_ = nullptr;  // written here
    HANDLE wakeRequester_ = nullptr, wakeMe_ = nullptr, requester_ = nullptr;
    Sleeper* sleeper_ = nullptr;
    SpinSlots* slots_ = nullptr;
    LONG current_ = 0;  // the request being answered
    int64_t postedAt_ = 0;
    int64_t answeredAt_ = 0;
};
