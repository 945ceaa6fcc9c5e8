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

}  // namespace

int64_t Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

// In whole seconds and the rest, so that neither overflows 64 bits for any time the counter
// gives (it runs at 10 MHz under Wine and on most Windows machines, a few GHz at most).
int64_t TicksFromMicroseconds(int64_t us) {
    const int64_t f = Frequency();
    return us / 1000000 * f + us % 1000000 * f / 1000000;
}

int64_t MicrosecondsFromTicks(int64_t ticks) {
    const int64_t f = Frequency();
    return ticks / f * 1000000 + ticks % f * 1000000 / f;
}

}  // namespace pacing
