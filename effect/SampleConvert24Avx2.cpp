// The AVX2 24-bit kernels: 8 frames a step. Compiled for AVX2 on its own; called only when
// the CPU has it (ChooseKernels). Includes nothing with inline functions shared with the rest
// of the module, so no AVX code can stand in for them elsewhere.
//
// The 3-byte samples move with a byte shuffle within each 128-bit lane: two frames are 12
// bytes, so each lane holds two frames of the packed buffer, and it is read or written with
// one 16-byte access of its own.
#include <immintrin.h>

#include <cstring>

#include "effect/SampleConvert.h"

namespace {

// Eight samples to 24 bits in 32-bit lanes, as in the SSE2 kernel: limited in floating
// point (a NaN stays NaN through maxps and minps, and truncates to 0x80000000, whose low 24
// bits are 0).
inline __m256i ToS24Lanes(__m256 x) {
    const __m256 p = _mm256_mul_ps(x, _mm256_set1_ps(kToS24Scale));
    const __m256 limited = _mm256_min_ps(_mm256_set1_ps(8388607.0f),
                                         _mm256_max_ps(_mm256_set1_ps(-8388608.0f), p));
    return _mm256_cvttps_epi32(limited);
}

// The low 3 bytes of each of a lane's four 32-bit values, packed into its first 12 bytes.
inline __m256i PackLane(__m256i v) {
    const __m256i order =
        _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                         0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    return _mm256_shuffle_epi8(v, order);
}

// A lane's 12 bytes, two frames (La Ra Lb Rb), as four 32-bit values La Lb Ra Rb, each the
// sample times 256. With `lastLaneShifted`, the high lane was loaded from 4 bytes before its
// frames, so its bytes start at 4.
inline __m256i UnpackLanes(__m256i v, bool lastLaneShifted) {
    const __m256i order =
        _mm256_setr_epi8(-1, 0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11,  //
                         -1, 0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11);
    const __m256i shifted =
        _mm256_setr_epi8(-1, 0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11,  //
                         -1, 4, 5, 6, -1, 10, 11, 12, -1, 7, 8, 9, -1, 13, 14, 15);
    return _mm256_shuffle_epi8(v, lastLaneShifted ? shifted : order);
}

inline __m256i Load2(const uint8_t* high, const uint8_t* low) {
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(high),
                               reinterpret_cast<const __m128i*>(low));
}

}  // namespace

void ConvertToS24Avx2(const float* left, const float* right, uint8_t* packed, int32_t frames) {
    if (frames < 8) {
        ConvertToS24Sse2(left, right, packed, frames);
        return;
    }
    // Lanes of frames (0 1 | 4 5) and (2 3 | 6 7), each packed to 12 bytes and stored with a
    // 16-byte store whose last 4 bytes the next store writes again; the block's last lane is
    // stored exactly, so nothing past the block is touched.
    auto step = [&](int32_t i, bool last) {
        const __m256i l = ToS24Lanes(_mm256_loadu_ps(left + i));
        const __m256i r = ToS24Lanes(_mm256_loadu_ps(right + i));
        const __m256i a = PackLane(_mm256_unpacklo_epi32(l, r));
        const __m256i b = PackLane(_mm256_unpackhi_epi32(l, r));
        uint8_t* out = packed + 6 * i;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(a));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm256_castsi256_si128(b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm256_extracti128_si256(a, 1));
        const __m128i tail = _mm256_extracti128_si256(b, 1);
        if (!last) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 36), tail);
            return;
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 36), tail);
        const uint32_t end = static_cast<uint32_t>(_mm_extract_epi32(tail, 2));
        memcpy(out + 44, &end, 4);
    };
    int32_t i = 0;
    for (; i + 8 < frames; i += 8) step(i, false);
    // The last eight frames, over frames already done when the block is no multiple of 8.
    step(frames - 8, true);
}

void ConvertFromS24Avx2(const uint8_t* packed, float* left, float* right, int32_t frames) {
    if (frames < 8) {
        ConvertFromS24Sse2(packed, left, right, frames);
        return;
    }
    const __m256 scale = _mm256_set1_ps(1.0f / 2147483648.0f);
    // Lanes of frames (0 1 | 4 5) and (2 3 | 6 7), each read with a 16-byte load; the block's
    // last lane is read from 4 bytes before it, so nothing past the block is read.
    auto step = [&](int32_t i, bool last) {
        const uint8_t* in = packed + 6 * i;
        const __m256i a = UnpackLanes(Load2(in + 24, in), false);
        const __m256i b = UnpackLanes(Load2(last ? in + 32 : in + 36, in + 12), last);
        // (L L R R) lanes: the 64-bit halves sort them into frames 0-3 | 4-7 of each channel.
        const __m256i l = _mm256_unpacklo_epi64(a, b);
        const __m256i r = _mm256_unpackhi_epi64(a, b);
        _mm256_storeu_ps(left + i, _mm256_mul_ps(_mm256_cvtepi32_ps(l), scale));
        _mm256_storeu_ps(right + i, _mm256_mul_ps(_mm256_cvtepi32_ps(r), scale));
    };
    int32_t i = 0;
    for (; i + 8 < frames; i += 8) step(i, false);
    step(frames - 8, true);
}
