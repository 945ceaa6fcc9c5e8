/*
 * Passes requests and answers between two processes by comparing numbers in shared memory; no
 * queue is kept, so only the latest request counts. After Attach, the requester alternates Post
 * and Await while the server alternates Await and Answer. Both waits try Spin first and raise
 * their sleeping flag only when it fails, which spares the other side a SetEvent.
 */
#include "bridge/Handoff.h"

#include <emmintrin.h>

#include <atomic>

namespace handoff {

namespace {

int64_t Frequency() {
    static int64_t frequency = 0;
    if (frequency == 0) {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        frequency = f.QuadPart > 0 ? f.QuadPart : 1000000;
    }
    return frequency;
}

// Pauses between two reads of the clock while spinning: a read costs more than a pause.
constexpr int kPausesPerLook = 32;

}  // namespace

int64_t TicksFromMicroseconds(uint32_t us) {
    // Widened before multiplying, so the product does not overflow 32 bits: 500 us at 10 MHz gives
    // 5000 ticks.
    return static_cast<int64_t>(us) * Frequency() / 1000000;
}

int64_t Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

// Spins until `done()` or `us` have passed; whether it came.
template <class Done>
bool Spin(uint32_t us, Done done) {
    if (done()) return true;
    if (us == 0) return false;
    const int64_t end = Now() + TicksFromMicroseconds(us);
    for (;;) {
        for (int i = 0; i < kPausesPerLook; ++i) {
            _mm_pause();
            if (done()) return true;
        }
        // One last look, since the thread may have been off the processor when the value came.
        if (Now() >= end) return done();
    }
}

}  // namespace handoff

void HandoffRequester::Attach(HandoffWords* words, HANDLE wakeServer, HANDLE wakeMe,
                              HANDLE server) {
    words_ = words;
    wakeServer_ = wakeServer;
    wakeMe_ = wakeMe;
    server_ = server;
    // Numbering goes on from the shared word: with 7 posted, the next request is 8.
    last_ = words->posted;
}

void HandoffRequester::Post() {
    ++last_;
    InterlockedExchange(&words_->posted, last_);
    if (words_->serverSleeping) SetEvent(wakeServer_);
}

HandoffRequester::Result HandoffRequester::Await(uint32_t spinUs, DWORD deadlineMs) {
    const LONG n = last_;
    // Equality ignores a late answer to a request that timed out: 5 arriving while 6 is awaited
    // just waits again.
    auto answered = [&] { return words_->answered == n; };
    if (handoff::Spin(spinUs, answered)) {
        // The answer's records are read only after its number.
        std::atomic_thread_fence(std::memory_order_acquire);
        return Result::kAnswered;
    }
    // The deadline starts after the spin. The unsigned difference below stays right when the tick
    // count wraps.
    const DWORD start = GetTickCount();
    InterlockedExchange(&words_->requesterSleeping, 1);
    Result result = Result::kTimedOut;
    for (;;) {
        if (answered()) {
            result = Result::kAnswered;
            break;
        }
        const DWORD waited = GetTickCount() - start;
        if (waited >= deadlineMs) break;
        HANDLE both[2] = {wakeMe_, server_};
        const DWORD r = WaitForMultipleObjects(server_ ? 2 : 1, both, FALSE, deadlineMs - waited);
        if (r == WAIT_OBJECT_0 + 1) {
            // The server ended; an answer it gave just before still counts.
            result = answered() ? Result::kAnswered : Result::kServerGone;
            break;
        }
        if (r != WAIT_OBJECT_0 && r != WAIT_TIMEOUT) {
            result = answered() ? Result::kAnswered : Result::kServerGone;
            break;
        }
    }
    words_->requesterSleeping = 0;
    std::atomic_thread_fence(std::memory_order_acquire);
    return result;
}

void HandoffServer::Attach(HandoffWords* words, HANDLE wakeRequester, HANDLE wakeMe,
                           HANDLE requester) {
    words_ = words;
    wakeRequester_ = wakeRequester;
    wakeMe_ = wakeMe;
    requester_ = requester;
    // Starts from the last answer, not the last post, so a request posted before this call is
    // still found.
    current_ = words->answered;
}

bool HandoffServer::Await(uint32_t spinUs, HANDLE alsoWait, bool* woken) {
    if (woken) *woken = false;
    const LONG seen = current_;
    auto posted = [&] { return words_->posted != seen; };
    if (!handoff::Spin(spinUs, posted)) {
        InterlockedExchange(&words_->serverSleeping, 1);
        while (!posted()) {
            HANDLE all[3] = {wakeMe_, requester_, alsoWait};
            const DWORD n = alsoWait ? 3 : 2;
            const DWORD r = WaitForMultipleObjects(n, all, FALSE, INFINITE);
            if (r == WAIT_OBJECT_0) continue;
            // Leaving here keeps current_ as it was, so a later Await still finds a request not
            // yet taken.
            words_->serverSleeping = 0;
            if (r == WAIT_OBJECT_0 + 2 && woken) *woken = true;
            return false;
        }
        words_->serverSleeping = 0;
    }
    // Read afresh, not counted up: if posted went from 4 to 6, request 6 is served and 5 is
    // skipped.
    current_ = words_->posted;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}

void HandoffServer::Answer() {
    InterlockedExchange(&words_->answered, current_);
    if (words_->requesterSleeping) SetEvent(wakeRequester_);
}
