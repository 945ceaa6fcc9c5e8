// How long the next of a series of spans will be, from the last ones, when they are steady:
// the gaps between a host's blocks (from the times the module stamps on them as it posts
// them), or how long a DSP takes to answer a block. [one thread]
#pragma once

#include <cstdint>

class Rhythm {
public:
    // One span, in ticks (a negative one, from a clock gone back, is taken as 0).
    void Add(int64_t span);
    // Whether the last spans are steady: then `*span` the next one's (the median of the last
    // eight) and `*spread` how far from it the next may fall (the farthest of the last four
    // from the median, at least kSpreadFloorUs). Steady: four spans or more, the spread at
    // most a quarter of the span. For spans that need not keep a beat (a DSP's answers: one
    // far off says they vary).
    bool Predict(int64_t* span, int64_t* spread) const;
    // The same for spans that end on a beat (a host's blocks, on its device's clock): a span
    // keeps the beat within a quarter of the median, and the series is steady when more than
    // half of those held keep it; the spread counts only those of the last four that keep
    // it. So a span late once and the short one after it (a wake paid before this side's
    // turn in a chain, a host's late wake, the blocks it ran to catch up) leave the series
    // steady, even where a quarter of the span is a few hundred microseconds.
    bool PredictBeat(int64_t* span, int64_t* spread) const;

    // When the next span of a steady series (`span`, as Predict gave it) ends, counted from
    // the end of the last one: the median of what the last four ends each foretell, a span
    // on for each (so one span that ended late, or early, does not move the beat).
    int64_t Next(int64_t span) const;

    static constexpr int64_t kSpreadFloorUs = 20;

private:
    int64_t Median() const;
    // Predict and PredictBeat: `beat` says which rule.
    bool Steady(int64_t* span, int64_t* spread, bool beat) const;

    static constexpr int kSpans = 8;
    int64_t spans_[kSpans] = {};
    int count_ = 0;  // spans held, at most kSpans
    int next_ = 0;   // where the next goes
};
