// The plain per-sample conversion, built for x87 (see CMakeLists.txt): what the module's
// hot loop would cost without its SSE2 kernels.
#include <cstdint>

void ScalarRoundTrip(const float* left, const float* right, short* buffer, float* outLeft,
                     float* outRight, int32_t frames) {
    for (int32_t i = 0; i < frames; ++i) {
        const float in[2] = {left[i], right[i]};
        for (int c = 0; c < 2; ++c) {
            const float p = in[c] * 32768.0f;
            short s;
            if (p != p) {
                s = 0;
            } else if (p >= 32767.0f) {
                s = 32767;
            } else if (p <= -32768.0f) {
                s = -32768;
            } else {
                s = static_cast<short>(static_cast<int32_t>(p));
            }
            buffer[2 * i + c] = s;
        }
    }
    for (int32_t i = 0; i < frames; ++i) {
        outLeft[i] = buffer[2 * i] * 3.0517578125e-05f;
        outRight[i] = buffer[2 * i + 1] * 3.0517578125e-05f;
    }
}
