// How many times faster than real time something ran, as the reference host prints it.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace qh {

// "812x" from real time up (whole numbers); two significant figures below it ("0.42x",
// "0.058x"), so that a chain slower than real time never reads "0x".
inline std::string SpeedText(double speed) {
    char text[32];
    if (!(speed > 0) || !std::isfinite(speed)) {
        snprintf(text, sizeof text, "0x");
    } else if (speed >= 0.995) {
        snprintf(text, sizeof text, "%.0fx", speed);
    } else {
        // Two significant figures: as many decimals as the first figure's place, plus one.
        int decimals = 1 - static_cast<int>(std::floor(std::log10(speed)));
        // 0.0996 is "0.10", not "0.100".
        if (std::round(speed * std::pow(10.0, decimals)) >= 100) --decimals;
        if (decimals > 9) decimals = 9;
        snprintf(text, sizeof text, "%.*fx", decimals, speed);
    }
    return text;
}

}  // namespace qh
