#include "effect/SampleConvert.h"

#include <emmintrin.h>

short FloatToS16Reference(float x) {
    const float p = x * kToS16Scale;  // exact, or +-inf
    if (p != p) return 0;             // NaN
    if (p >= 32767.0f) return 32767;
    if (p <= -32768.0f) return -32768;
    return static_cast<short>(static_cast<int32_t>(p));  // C conversion truncates
}

void ConvertToS16Reference(const float* left, const float* right, short* interleaved,
                           int32_t frames) {
    for (int32_t i = 0; i < frames; ++i) {
        interleaved[2 * i] = FloatToS16Reference(left[i]);
        interleaved[2 * i + 1] = FloatToS16Reference(right[i]);
    }
}

void ConvertFromS16Reference(const short* interleaved, float* left, float* right,
                             int32_t frames) {
    for (int32_t i = 0; i < frames; ++i) {
        left[i] = interleaved[2 * i] * kFromS16Scale;
        right[i] = interleaved[2 * i + 1] * kFromS16Scale;
    }
}

namespace {

// Four floats to four int32 in -32768..32767.
inline __m128i ToS16Lanes(__m128 x) {
    const __m128 scale = _mm_set1_ps(kToS16Scale);
    const __m128 hi = _mm_set1_ps(32767.0f);
    const __m128 lo = _mm_set1_ps(-32768.0f);
    __m128 p = _mm_mul_ps(x, scale);          // exact, +-inf or NaN
    p = _mm_and_ps(p, _mm_cmpord_ps(p, p));   // NaN -> +0
    p = _mm_min_ps(_mm_max_ps(p, lo), hi);    // -32768.0 .. 32767.0
    return _mm_cvttps_epi32(p);               // truncate toward zero
}

}  // namespace

void ConvertToS16(const float* left, const float* right, short* interleaved, int32_t frames) {
    int32_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        const __m128i l = _mm_packs_epi32(ToS16Lanes(_mm_loadu_ps(left + i)),
                                          ToS16Lanes(_mm_loadu_ps(left + i + 4)));
        const __m128i r = _mm_packs_epi32(ToS16Lanes(_mm_loadu_ps(right + i)),
                                          ToS16Lanes(_mm_loadu_ps(right + i + 4)));
        __m128i* out = reinterpret_cast<__m128i*>(interleaved + 2 * i);
        _mm_storeu_si128(out, _mm_unpacklo_epi16(l, r));      // frames i .. i+3
        _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(l, r));  // frames i+4 .. i+7
    }
    for (; i < frames; ++i) {
        interleaved[2 * i] = FloatToS16Reference(left[i]);
        interleaved[2 * i + 1] = FloatToS16Reference(right[i]);
    }
}

void ConvertFromS16(const short* interleaved, float* left, float* right, int32_t frames) {
    const __m128 scale = _mm_set1_ps(kFromS16Scale);
    int32_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        // L0 R0 L1 R1 L2 R2 L3 R3: left in the low half of each 32-bit lane.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(interleaved + 2 * i));
        const __m128i l = _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
        const __m128i r = _mm_srai_epi32(v, 16);
        _mm_storeu_ps(left + i, _mm_mul_ps(_mm_cvtepi32_ps(l), scale));
        _mm_storeu_ps(right + i, _mm_mul_ps(_mm_cvtepi32_ps(r), scale));
    }
    for (; i < frames; ++i) {
        left[i] = interleaved[2 * i] * kFromS16Scale;
        right[i] = interleaved[2 * i + 1] * kFromS16Scale;
    }
}
