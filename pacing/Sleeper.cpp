#include "pacing/Sleeper.h"

#include <algorithm>

#include "pacing/Clock.h"
#include "pacing/RecentMedian.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace {

using NtDelayExecutionFn = LONG(WINAPI*)(BOOLEAN alertable, LARGE_INTEGER* interval);
using TimePeriodFn = UINT(WINAPI*)(UINT);

NtDelayExecutionFn DelayExecution() {
    static NtDelayExecutionFn fn = reinterpret_cast<NtDelayExecutionFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtDelayExecution")));
    return fn;
}

// timeBeginPeriod and timeEndPeriod, from winmm loaded when first needed (only a system
// without high-resolution timers needs them).
TimePeriodFn PeriodFunction(const char* name) {
    static HMODULE winmm = LoadLibraryW(L"winmm.dll");
    return winmm ? reinterpret_cast<TimePeriodFn>(reinterpret_cast<void*>(GetProcAddress(winmm, name)))
                 : nullptr;
}

// What a nap asks for: less than any system gives; it lasts what the system's shortest sleep
// lasts.
constexpr LONGLONG kNapRequest = -100;  // 10 us, in 100 ns units, relative
constexpr int kMeasured = 11;
constexpr uint32_t kLongestNapUs = 2000;

uint32_t Us(int64_t ticks) {
    return pacing::ClampedMicroseconds(ticks, 1000000);
}

}  // namespace

void Sleeper::Open(uint32_t napUs, uint32_t lateUs) {
    Close();
    timer_ = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                    TIMER_ALL_ACCESS);
    highResolution_ = timer_ != nullptr;
    if (!timer_) timer_ = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    napUs_ = DelayExecution() ? napUs : 0;
    const int64_t now = pacing::Now();
    for (int i = 0; i < kLate; ++i) {
        late_[i] = lateUs;
        lateAt_[i] = now;
    }
}

void Sleeper::Open() {
    Open(0, 0);
    // The nap: the ninth of eleven, so that one preempted nap does not count. A nap of a
    // timer's tick (Windows) is no nap worth having: the first says so.
    if (DelayExecution()) {
        uint32_t naps[kMeasured];
        int n = 0;
        while (n < kMeasured) {
            const int64_t t = pacing::Now();
            Nap();
            naps[n++] = Us(pacing::Now() - t);
            if (naps[n - 1] > kLongestNapUs) break;
        }
        std::sort(naps, naps + n);
        napUs_ = std::max<uint32_t>(1, naps[n == kMeasured ? kMeasured - 3 : n - 1]);
    }
    // How late a timed sleep ends: sleeps of a millisecond and a half, which the millisecond
    // rounding of some timers makes late by the most.
    for (int i = 0; i < 6; ++i) {
        const int64_t until = pacing::Now() + pacing::TicksFromMicroseconds(1500);
        SleepUntil(until, nullptr, 0);
    }
    Rest();
}

void Sleeper::Close() {
    Rest();
    if (timer_) CloseHandle(timer_);
    timer_ = nullptr;
}

DWORD Sleeper::SleepUntil(int64_t until, const HANDLE* handles, DWORD count) {
    if (!highResolution_ && !periodHeld_) {
        if (TimePeriodFn begin = PeriodFunction("timeBeginPeriod")) periodHeld_ = begin(1) == 0;
    }
    HANDLE all[4];
    for (DWORD i = 0; i < count && i < 3; ++i) all[i] = handles[i];
    count = count < 3 ? count : 3;
    DWORD n = count;
    bool timed = false;
    const int64_t left = until - pacing::Now();
    if (left <= 0) return WAIT_TIMEOUT;
    if (timer_) {
        // Relative, in 100 ns units: the counter and the timer's clock need not agree on
        // what the time is, only on how long a microsecond lasts.
        LARGE_INTEGER due;
        due.QuadPart = -std::max<LONGLONG>(1, pacing::MicrosecondsFromTicks(left) * 10);
        timed = SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE) != 0;
        if (timed) all[n++] = timer_;
    }
    DWORD ms = INFINITE;
    if (!timed) ms = static_cast<DWORD>(std::min<int64_t>(pacing::MicrosecondsFromTicks(left) / 1000, 60000));
    const DWORD r = n ? WaitForMultipleObjects(n, all, FALSE, ms) : (Sleep(ms), WAIT_TIMEOUT);
    const bool timedOut = r == WAIT_TIMEOUT || (timed && r == WAIT_OBJECT_0 + count);
    if (!timedOut) {
        if (timed) CancelWaitableTimer(timer_);
        return r;
    }
    const int64_t now = pacing::Now();
    const int64_t late = now - until;
    NoteLate(Us(late > 0 ? late : 0), now);
    return WAIT_TIMEOUT;
}

void Sleeper::Rest() {
    if (!periodHeld_) return;
    if (TimePeriodFn end = PeriodFunction("timeEndPeriod")) end(1);
    periodHeld_ = false;
}

void Sleeper::Nap() const {
    if (NtDelayExecutionFn delay = DelayExecution()) {
        LARGE_INTEGER d;
        d.QuadPart = kNapRequest;
        delay(FALSE, &d);
    }
}

void Sleeper::NoteLate(uint32_t lateUs, int64_t at) {
    late_[lateNext_] = lateUs;
    lateAt_[lateNext_] = at;
    lateNext_ = (lateNext_ + 1) % kLate;
}

void Sleeper::Age(int64_t now) {
    const int64_t oldest = now - pacing::TicksFromMicroseconds(kLateKeepUs);
    bool old = false;
    for (int64_t at : lateAt_) old = old || at < oldest;
    if (!old) return;
    const uint32_t median = pacing::MedianOf(late_, kLate);
    for (int i = 0; i < kLate; ++i) {
        if (lateAt_[i] < oldest) {
            late_[i] = median;
            lateAt_[i] = now;
        }
    }
}

uint32_t Sleeper::lateUs() const {
    const uint32_t latest = *std::max_element(late_, late_ + kLate);
    return latest + latest / 4 + 100;
}

namespace {

struct WakeProbe {
    HANDLE event;
    volatile LONG waiting;
    volatile LONGLONG stamp;
    uint32_t wakes[kMeasured];
};

DWORD WINAPI WakeWaiter(void* p) {
    auto* w = static_cast<WakeProbe*>(p);
    for (int i = 0; i < kMeasured; ++i) {
        InterlockedExchange(&w->waiting, 1);
        if (WaitForSingleObject(w->event, 1000) != WAIT_OBJECT_0) return 1;
        w->wakes[i] = Us(pacing::Now() - w->stamp);
    }
    return 0;
}

}  // namespace

uint32_t MeasureWakeUs() {
    WakeProbe w = {};
    w.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!w.event) return 0;
    HANDLE thread = CreateThread(nullptr, 0, WakeWaiter, &w, 0, nullptr);
    uint32_t result = 0;
    if (thread) {
        for (int i = 0; i < kMeasured; ++i) {
            // Until the waiter waits, and then a millisecond: it sleeps in the system by then.
            for (int k = 0; k < 2000 && !InterlockedExchange(&w.waiting, 0); ++k) Sleep(0);
            Sleep(1);
            w.stamp = pacing::Now();
            SetEvent(w.event);
        }
        // Each of its waits ends with a wake or within a second.
        WaitForSingleObject(thread, INFINITE);
        DWORD code = 1;
        if (GetExitCodeThread(thread, &code) && code == 0) {
            result = std::max<uint32_t>(1, pacing::MedianOf(w.wakes, kMeasured));
        }
        CloseHandle(thread);
    }
    CloseHandle(w.event);
    return result;
}
