// A host's audio callback: the start of each period of `periodUs`, on the clock, as an audio
// device's wake gives it. Between periods the thread sleeps (whole milliseconds), then naps
// (the system's shortest sleep), and spins only the last fifth of a millisecond, so that it
// leaves its processor to others as a real host's audio thread does.
#pragma once

#include <cstdint>

namespace hv {

class HostPeriod {
public:
    explicit HostPeriod(double periodUs);
    // Waits until the next period starts (the first: one period from now). How late it
    // returned, in microseconds.
    double Next();
    // The periods are counted from now again (after a pause of the host's).
    void Restart();

private:
    double periodUs_;
    int64_t start_ = 0;
    int64_t count_ = 0;
};

// The performance counter, in microseconds.
double NowUs();

}  // namespace hv
