// What the check of a DSP that is to get 24-bit samples finds, in one place for the probe
// that runs it (companion/Probe.cpp), the module and the reference host that ask for it
// (depth/DepthCheck.h) and the scan that reports it: each finding's word, as the probe's
// report and the scan's JSON write it, and its text, one line for the user.
//
// The check feeds a short test signal to a fresh instance of the module at 16 bits and to
// another at 24 bits, each with the effect's own settings, and compares the 24-bit output,
// reduced to 16 bits, with the 16-bit output (see kAgreeWithin).
#pragma once

#include <cstring>

namespace depth {

// Steps of 16 bits within which the two outputs must agree, frame for frame. A DSP that takes
// 24 bits gives back, reduced, what it gives at 16 bits up to its own rounding at each depth:
// the real ones measured came within 2.2 steps. One that reads the bytes as 16-bit samples
// is off by thousands.
constexpr int kAgreeWithin = 4;
// The test signal of each run: 2 seconds at 44.1 kHz in 512-frame blocks, long enough for a
// DSP that holds a second of audio back to let some out.
constexpr int kCheckBlocks = 173;

enum class Finding : int {
    kTakes = 0,  // agrees within kAgreeWithin, with the same frame counts
    kSame,       // changes nothing at either depth: allowed, but not shown to take 24 bits
    kFaults,
    kHangs,
    kEnds,
    kDialog,
    kCounts,
    kNoise,
    kUntouched,
    kFailsAt16,  // the check's 16-bit run did not go through
    kNotLoaded,
    kNoProbe,  // the probe program could not be started
    kFindings
};

struct FindingInfo {
    const char* word;  // in the probe's report and the scan's JSON
    const char* text;  // for the user, after the DSP's name and a colon
};

inline const FindingInfo& InfoOf(Finding f) {
    static const FindingInfo kInfo[] = {
        {"takes", "it takes 24-bit samples"},
        {"same", "it changes nothing at either depth, so it was not shown to take 24-bit samples"},
        {"faults", "it faults when handed 24-bit samples"},
        {"hangs", "it hangs when handed 24-bit samples"},
        {"ends", "it ends its process when handed 24-bit samples"},
        {"dialog", "it shows a dialog when handed 24-bit samples"},
        {"counts", "it returns other frame counts at 24 bits than at 16"},
        {"noise", "it makes noise of 24-bit samples"},
        {"untouched", "it changes 16-bit audio but hands 24-bit audio back untouched"},
        {"fails-at-16", "it does not run through the check at 16 bits either"},
        {"not-loaded", "it could not be loaded for the check"},
        {"no-probe", "it could not be checked: quillon-dsp.exe did not start"},
    };
    const int i = static_cast<int>(f);
    return kInfo[i >= 0 && i < static_cast<int>(Finding::kFindings) ? i : 0];
}

// Whether the DSP may be handed 24-bit samples after this finding.
inline bool Allows(Finding f) {
    return f == Finding::kTakes || f == Finding::kSame;
}

// The finding a word names; false for a word no finding has.
inline bool FindingOf(const char* word, Finding* f) {
    for (int i = 0; i < static_cast<int>(Finding::kFindings); ++i) {
        if (strcmp(word, InfoOf(Finding(i)).word) == 0) {
            *f = Finding(i);
            return true;
        }
    }
    return false;
}

}  // namespace depth
