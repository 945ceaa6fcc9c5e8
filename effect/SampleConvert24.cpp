// The 24-bit conversions: the plain reference and the SSE2 kernels, 4 frames a step. The
// wider kernels are in SampleConvert24Avx2.cpp and SampleConvert24Avx512.cpp.
//
// SSE2 has no byte shuffle, so the 3-byte samples are moved with shifts: a frame is built
// in one 64-bit lane from 32-bit shifts of its two samples and stored with an 8-byte store
// per frame, the next frame's store covering its two spare bytes; on the way back each frame
// is read with an 8-byte load and two 64-bit shifts open the gap between its samples.
#include <emmintrin.h>

#include <cstring>

#include "effect/SampleConvert.h"

int32_t FloatToS24Reference(float x) {
    const float p = x * kToS24Scale;  // exact, or +-inf
    if (p != p) return 0;             // NaN
    if (p >= 8388607.0f) return kS24Max;
    if (p <= -8388608.0f) return kS24Min;
    return static_cast<int32_t>(p);  // C conversion truncates
}

void ConvertToS24Reference(const float* left, const float* right, uint8_t* packed,
                           int32_t frames) {
    for (int32_t i = 0; i < frames; ++i) {
        StoreS24(packed + 6 * i, FloatToS24Reference(left[i]));
        StoreS24(packed + 6 * i + 3, FloatToS24Reference(right[i]));
    }
}

void ConvertFromS24Reference(const uint8_t* packed, float* left, float* right, int32_t frames) {
    for (int32_t i = 0; i < frames; ++i) {
        left[i] = static_cast<float>(LoadS24(packed + 6 * i)) * kFromS24Scale;
        right[i] = static_cast<float>(LoadS24(packed + 6 * i + 3)) * kFromS24Scale;
    }
}

namespace {

// Four samples to 24 bits in 32-bit lanes. The product is limited in floating point before
// it is truncated, so every finite or infinite input lands in -8388608..8388607; maxps and
// minps hand back their second operand when one is NaN, so a NaN stays NaN and truncates to
// 0x80000000, whose low 24 bits, all that is stored, are 0.
inline __m128i ToS24Lanes(__m128 x) {
    const __m128 p = _mm_mul_ps(x, _mm_set1_ps(kToS24Scale));
    const __m128 limited =
        _mm_min_ps(_mm_set1_ps(8388607.0f), _mm_max_ps(_mm_set1_ps(-8388608.0f), p));
    return _mm_cvttps_epi32(limited);
}

}  // namespace

void ConvertToS24Sse2(const float* left, const float* right, uint8_t* packed, int32_t frames) {
    if (frames < 4) {
        ConvertToS24Reference(left, right, packed, frames);
        return;
    }
    // One frame a 64-bit lane: its low 32 bits are L's 24 bits and R's low byte, its high 32
    // bits R's other two bytes, with R's sign above them. Each frame is stored with an 8-byte
    // store whose last two bytes belong to the next frame and are written again by its
    // store; the block's last frame is stored exactly, so nothing past the block is touched.
    const __m128i low24 = _mm_set1_epi32(0x00FFFFFF);
    auto step = [&](int32_t i, bool last) {
        const __m128i l = ToS24Lanes(_mm_loadu_ps(left + i));
        const __m128i r = ToS24Lanes(_mm_loadu_ps(right + i));
        const __m128i low = _mm_or_si128(_mm_and_si128(l, low24), _mm_slli_epi32(r, 24));
        const __m128i high = _mm_srli_epi32(r, 8);
        const __m128i f01 = _mm_unpacklo_epi32(low, high);
        const __m128i f23 = _mm_unpackhi_epi32(low, high);
        uint8_t* out = packed + 6 * i;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), f01);
        _mm_storeh_pd(reinterpret_cast<double*>(out + 6), _mm_castsi128_pd(f01));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 12), f23);
        if (!last) {
            _mm_storeh_pd(reinterpret_cast<double*>(out + 18), _mm_castsi128_pd(f23));
            return;
        }
        const __m128i f3 = _mm_unpackhi_epi64(f23, f23);
        const uint32_t first4 = static_cast<uint32_t>(_mm_cvtsi128_si32(f3));
        const uint16_t last2 = static_cast<uint16_t>(_mm_extract_epi16(f3, 2));
        memcpy(out + 18, &first4, 4);
        memcpy(out + 22, &last2, 2);
    };
    int32_t i = 0;
    for (; i + 4 < frames; i += 4) step(i, false);
    // The last four frames, over frames already done when the block is no multiple of 4.
    step(frames - 4, true);
}

void ConvertFromS24Sse2(const uint8_t* packed, float* left, float* right, int32_t frames) {
    if (frames < 4) {
        ConvertFromS24Reference(packed, left, right, frames);
        return;
    }
    const __m128 scale = _mm_set1_ps(1.0f / 2147483648.0f);
    const __m128i highBytes = _mm_set1_epi32(static_cast<int>(0xFFFFFF00u));
    // Each frame is read with an 8-byte load from its first byte, which takes two bytes of
    // the next frame along; the block's last frame is read from two bytes before it, so
    // nothing past the block is read.
    auto step = [&](int32_t i, bool last) {
        const uint8_t* in = packed + 6 * i;
        auto load = [](const uint8_t* at) {
            return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at));
        };
        // One frame a 64-bit lane: L in bytes 0-2, R in bytes 3-5.
        auto two = [&](const uint8_t* a, const uint8_t* b) {
            return _mm_castpd_si128(
                _mm_loadh_pd(_mm_castsi128_pd(load(a)), reinterpret_cast<const double*>(b)));
        };
        const __m128i f01 = two(in, in + 6);
        const __m128i f23 = last ? _mm_unpacklo_epi64(load(in + 12), _mm_srli_epi64(load(in + 16), 16))
                                 : two(in + 12, in + 18);
        // Shifted by 8, each lane's low 32 bits are L times 256; shifted by 16, its high 32
        // bits are R times 256 with L's top byte below it, masked off later.
        auto pair = [](__m128i f) {
            return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(_mm_slli_epi64(f, 8)),
                                                   _mm_castsi128_ps(_mm_slli_epi64(f, 16)),
                                                   _MM_SHUFFLE(3, 1, 2, 0)));  // L L R R
        };
        const __m128i p01 = pair(f01), p23 = pair(f23);
        const __m128i l = _mm_unpacklo_epi64(p01, p23);
        const __m128i r = _mm_and_si128(_mm_unpackhi_epi64(p01, p23), highBytes);
        // The sample times 256 is exact in a float; times 2^-31 it is the sample times 2^-23.
        _mm_storeu_ps(left + i, _mm_mul_ps(_mm_cvtepi32_ps(l), scale));
        _mm_storeu_ps(right + i, _mm_mul_ps(_mm_cvtepi32_ps(r), scale));
    };
    int32_t i = 0;
    for (; i + 4 < frames; i += 4) step(i, false);
    step(frames - 4, true);
}
