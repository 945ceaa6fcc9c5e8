// A request and its answer between two processes, over words in memory they share.
//
// One side (the requester: the module in the host) posts numbered requests; the other (the
// server: the companion program) answers each by its number. Either side that has to wait
// first spins, reading the shared word, and only then sleeps on an event of its own, which
// the other side sets only when it sees the sleeper's flag. Under Wine a wake through the
// system costs tens of microseconds (SetEvent alone is a round trip to the Wine server),
// while two processes spinning on one shared word see each other's store within a
// microsecond: so a block run back to back never touches the system, and a side that waits
// longer than a spin pays one wake.
//
// The protocol. Posting stores the request number with a locked exchange (a full barrier on
// x86) and then reads the server's sleeping flag; a server about to sleep sets its flag with
// a locked exchange and then reads the request number once more. So of the two, at least
// one sees the other: either the server finds the request, or the requester sees the flag
// and sets the event. Answers go the same way round with the requester's flag. The events
// are auto-reset; a wake that finds nothing new is simply waited again.
//
// Every wait of the requester has a deadline and ends as well when the server's process
// ends; the server's wait ends when the requester's process ends. Neither side trusts the
// other's words beyond the numbers compared here.
#pragma once

#include <windows.h>

#include <cstdint>

// The shared words of one handoff: each side's words on a cache line of their own, so that
// a spinning reader does not take the line the writer is about to store to.
struct alignas(64) HandoffWords {
    alignas(64) volatile LONG posted;   // the latest request number; written by the requester
    volatile LONG serverSleeping;       // 1 while the server waits on its event
    alignas(64) volatile LONG answered; // the latest number answered; written by the server
    volatile LONG requesterSleeping;    // 1 while the requester waits on its event
};
static_assert(sizeof(HandoffWords) == 128, "two cache lines, one per side");

// How long a side spins before it sleeps, in microseconds of the performance counter.
namespace handoff {
// Microseconds to performance-counter ticks, with the counter's frequency read once.
int64_t TicksFromMicroseconds(uint32_t us);
int64_t Now();
}  // namespace handoff

// The requester's side. [one thread at a time: the caller serialises its requests]
class HandoffRequester {
public:
    enum class Result { kAnswered, kTimedOut, kServerGone };

    // `words` shared; `wakeServer` the server's event (set), `wakeMe` this side's (waited);
    // `server` the server's process (waited: its end ends a wait). Borrowed.
    void Attach(HandoffWords* words, HANDLE wakeServer, HANDLE wakeMe, HANDLE server);

    // Posts the next request (the caller has written what it asks beforehand).
    void Post();
    // Waits for the answer to the request just posted: spins up to `spinUs`, then sleeps
    // until `deadlineMs` from now. The caller reads the answer after kAnswered.
    Result Await(uint32_t spinUs, DWORD deadlineMs);
    // Post, then Await.
    Result Call(uint32_t spinUs, DWORD deadlineMs) {
        Post();
        return Await(spinUs, deadlineMs);
    }

private:
    HandoffWords* words_ = nullptr;
    HANDLE wakeServer_ = nullptr, wakeMe_ = nullptr, server_ = nullptr;
    LONG last_ = 0;  // the number of the latest request posted
};

// The server's side. [one thread]
class HandoffServer {
public:
    void Attach(HandoffWords* words, HANDLE wakeRequester, HANDLE wakeMe, HANDLE requester);

    // Waits for the next request: spins up to `spinUs`, then sleeps. False when the
    // requester's process ended (or the wait failed). `alsoWait`, if given, is one more
    // handle whose signal ends the wait (the answer is then false, `*woken` true).
    bool Await(uint32_t spinUs, HANDLE alsoWait = nullptr, bool* woken = nullptr);
    // Answers the request Await returned for (the caller has written the answer).
    void Answer();

private:
    HandoffWords* words_ = nullptr;
    HANDLE wakeRequester_ = nullptr, wakeMe_ = nullptr, requester_ = nullptr;
    LONG current_ = 0;  // the request being answered
};
