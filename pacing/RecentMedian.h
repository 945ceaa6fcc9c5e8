// The median of the last few measures of one cost (microseconds), kept up to date as each
// comes, so that reading it costs nothing: the audio threads read theirs for every block and
// learn a new measure only now and then (a wake).
//
// [one thread]
#pragma once

#include <algorithm>
#include <cstdint>

namespace pacing {

// The median of the first `count` of `values` (the upper one of an even count; count at
// least 1), which stay as they are. A few at most: sorted by insertion (std::sort's inlined
// form for a small array draws a false out-of-bounds warning from GCC 12).
template <class T, int N>
T MedianOf(const T (&values)[N], int count) {
    T sorted[N];
    for (int i = 0; i < count; ++i) {
        int j = i;
        for (; j > 0 && sorted[j - 1] > values[i]; --j) sorted[j] = sorted[j - 1];
        sorted[j] = values[i];
    }
    return sorted[count / 2];
}

}  // namespace pacing

template <int N>
class RecentMedian {
public:
    // As if the last N measures had all been `us`.
    void Fill(uint32_t us) {
        std::fill(values_, values_ + N, us);
        count_ = N;
        median_ = us;
    }
    // One more measure; the oldest of N goes.
    void Add(uint32_t us) {
        values_[next_] = us;
        next_ = (next_ + 1) % N;
        if (count_ < N) ++count_;
        median_ = pacing::MedianOf(values_, count_);
    }
    // Of those so far (the upper one of an even count); 0 before the first.
    uint32_t median() const { return median_; }

private:
    uint32_t values_[N] = {};
    int next_ = 0, count_ = 0;
    uint32_t median_ = 0;
};
