#include "pacing/Clock.h"

#include <windows.h>

namespace pacing {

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

// The counter's ticks in a microsecond when it runs at a whole number of MHz (10 under Wine
// and on most Windows machines), else 0. A 64-bit division is a library call in a 32-bit
// program, and the audio threads convert a few times each block: with a whole number the
// conversions take one multiplication or one division, and give what the general way gives.
int64_t TicksPerMicrosecond() {
    static int64_t perUs = -1;
    if (perUs < 0) {
        const int64_t f = Frequency();
        perUs = f % 1000000 == 0 ? f / 1000000 : 0;
    }
    return perUs;
}

}  // namespace

int64_t Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

// In whole seconds and the rest, so that neither overflows 64 bits for any time the counter
// gives (it runs at 10 MHz under Wine and on most Windows machines, a few GHz at most).
int64_t TicksFromMicroseconds(int64_t us) {
    if (const int64_t k = TicksPerMicrosecond()) return us * k;
    const int64_t f = Frequency();
    return us / 1000000 * f + us % 1000000 * f / 1000000;
}

int64_t MicrosecondsFromTicks(int64_t ticks) {
    if (const int64_t k = TicksPerMicrosecond()) return ticks / k;
    const int64_t f = Frequency();
    return ticks / f * 1000000 + ticks % f * 1000000 / f;
}

uint32_t ClampedMicroseconds(int64_t ticks, uint32_t most) {
    const int64_t us = MicrosecondsFromTicks(ticks);
    return us < 0 ? 0 : us > most ? most : static_cast<uint32_t>(us);
}

}  // namespace pacing
