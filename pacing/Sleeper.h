// The ways a thread that waits for the other process can pass the time, and what each costs
// where it runs, measured rather than assumed:
//
//  - The timed sleep: a wait on the caller's handles (its event, which the other side sets
//    to end it early) and on a waitable timer set for when it should end. The timer is of
//    high resolution where the system has such timers (CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
//    Windows 10 1803 on); elsewhere it is a plain one, and the system's timer period is held
//    at 1 ms (timeBeginPeriod) from the first timed sleep until the caller rests. Under Wine
//    the timer runs in the Wine server, which rounds its time up to a whole millisecond: such
//    a sleep ends 0.15-1.2 ms late there. How late it ends is learned from every sleep: the
//    latest of the last ones is what the caller allows for, and a measure older than ten
//    seconds gives way to the median of them (one stall does not count for ever).
//  - The nap: the shortest sleep the system gives that no other thread has to end
//    (NtDelayExecution, on which Sleep is built). Under Wine it never goes through the Wine
//    server and takes 60-150 us; on Windows it lasts a tick of the timer, 1 ms or more, far
//    longer than a wake. Measured when the sleeper opens.
//
// [one thread: the one that waits]
#pragma once

#include <windows.h>

#include <cstdint>

class Sleeper {
public:
    Sleeper() = default;
    ~Sleeper() { Close(); }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    // Makes the timer and measures the nap and how late a timed sleep ends (by a few naps and
    // sleeps, about 15 ms), or takes both as another thread of the machine measured them
    // (`napUs`: 0 for no nap). Without a timer, timed sleeps wait in whole milliseconds.
    void Open();
    void Open(uint32_t napUs, uint32_t lateUs);
    void Close();

    // Waits on `handles` (at most 3) until one is signalled, or until `until` (ticks):
    // WAIT_OBJECT_0 + i, or WAIT_TIMEOUT once `until` has passed (its lateness is noted).
    DWORD SleepUntil(int64_t until, const HANDLE* handles, DWORD count);
    // No timed sleep for a while: the timer period goes back to the system's.
    void Rest();
    // One nap (nothing when there is no nap).
    void Nap() const;
    // A timed sleep that ended `lateUs` after its time (or a block that came that long after
    // the time a sleep was set for, while it still slept), seen at `at` (ticks).
    void NoteLate(uint32_t lateUs, int64_t at);
    // At `now`: the measures of lateness older than kLateKeepUs give way to the median of
    // those held. Only a timed sleep measures it, and a caller takes none that its lateness
    // would make end after what it waits for: without this, one sleep made late by a stall
    // (a hypervisor's, the system's) would keep a caller whose periods the usual lateness
    // leaves room for from ever sleeping on its timer again.
    void Age(int64_t now);

    // How long a nap takes (the longer ones of those measured); 0: there is no nap.
    uint32_t napUs() const { return napUs_; }
    // How late a timed sleep ends, at most: the latest of the last ones, and a quarter and
    // 100 us more for one later still (what that costs is a few more naps).
    uint32_t lateUs() const;

private:
    static constexpr int kLate = 16;
    static constexpr int64_t kLateKeepUs = 10000000;
    HANDLE timer_ = nullptr;
    bool highResolution_ = false;
    bool periodHeld_ = false;
    uint32_t late_[kLate] = {};
    int64_t lateAt_[kLate] = {};  // when each was noted (ticks)
    int lateNext_ = 0;
    uint32_t napUs_ = 0;
};

// What a wake costs here: from one thread's SetEvent to the waiting thread running again,
// in microseconds, the median of a few between two threads of the caller's process (about
// 15 ms). Under Wine a round trip through the Wine server, 50-200 us; on Windows a few.
uint32_t MeasureWakeUs();
