/*
 * Keeps the latest spans in a ring that Add overwrites oldest first; both predictions take the
 * median through one steadiness test, and Next places the coming end from the newest four.
 */
#include "pacing/Rhythm.h"

#include <algorithm>

#include "pacing/Clock.h"
#include "pacing/RecentMedian.h"

void Rhythm::Add(int64_t span) {
    spans_[next_] = span > 0 ? span : 0;
    next_ = (next_ + 1) % kSpans;
    if (count_ < kSpans) ++count_;
}

int64_t Rhythm::Median() const {
    return pacing::MedianOf(spans_, count_);
}

bool Rhythm::Steady(int64_t* span, int64_t* spread, bool beat) const {
    if (count_ < 4) return false;
    const int64_t median = Median();
    const int64_t within = median / 4;
    auto off = [median](int64_t s) { return s > median ? s - median : median - s; };
    if (beat) {
        int kept = 0;
        for (int i = 0; i < count_; ++i) kept += off(spans_[i]) <= within;
        // With eight held, five must keep the beat; four are refused.
        if (2 * kept <= count_) return false;
    }
    int64_t far = 0;
    for (int i = 1; i <= 4; ++i) {
        // Steps back from the newest; adding kSpans keeps the index from going negative.
        const int64_t d = off(spans_[(next_ - i + kSpans) % kSpans]);
        if (!beat || d <= within) far = std::max(far, d);
    }
    // Because of this floor, a median under 80 us always fails the next test.
    far = std::max(far, pacing::TicksFromMicroseconds(kSpreadFloorUs));
    if (far > within) return false;
    *span = median;
    *spread = far;
    return true;
}

bool Rhythm::Predict(int64_t* span, int64_t* spread) const {
    return Steady(span, spread, false);
}

bool Rhythm::PredictBeat(int64_t* span, int64_t* spread) const {
    return Steady(span, spread, true);
}

int64_t Rhythm::Next(int64_t span) const {
    // From the end k spans back: k + 1 spans on, less the k spans since.
    const int n = count_ < 4 ? count_ : 4;
    if (n < 1) return span;
    int64_t foretold[4];
    int64_t since = 0;
    for (int k = 0; k < n; ++k) {
        // With span 100 and a newest span of 130 after three of 100, the ends foretell 100, 70, 70
        // and 70, so the result is 70 and the beat holds.
        int64_t f = (k + 1) * span - since;
        int j = k;
        for (; j > 0 && foretold[j - 1] > f; --j) foretold[j] = foretold[j - 1];
        foretold[j] = f;
        since += spans_[(next_ - 1 - k + kSpans) % kSpans];
    }
    return n % 2 ? foretold[n / 2] : (foretold[n / 2 - 1] + foretold[n / 2]) / 2;
}
