// The AVX2 kernels: 16 frames a step. Compiled for AVX2 on its own; called only when the
// CPU has it (ChooseKernels). Includes nothing with inline functions shared with the rest
// of the module, so no AVX code can stand in for them elsewhere.
#include <immintrin.h>

#include "effect/SampleConvert.h"

void ConvertToS16Avx2(const float* left, const float* right, short* interleaved,
                      int32_t frames) {
    if (frames < 16) {
        ConvertToS16Sse2(left, right, interleaved, frames);
        return;
    }
    const __m256 scale = _mm256_set1_ps(kToS16Scale);
    // cvttps2dq gives INT_MIN only for NaN and products at or beyond +-2^31 (and for
    // -65536.0, whose exact answer is the same limit): the running minimum tells, after
    // the block, whether any sample needs the exact path.
    __m256i lowest = _mm256_set1_epi32(0x7FFFFFFF);
    auto step = [&](int32_t i) {
        // Exact products, truncated toward zero whatever the rounding mode.
        const __m256i l0 = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_loadu_ps(left + i), scale));
        const __m256i l1 =
            _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_loadu_ps(left + i + 8), scale));
        const __m256i r0 = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_loadu_ps(right + i), scale));
        const __m256i r1 =
            _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_loadu_ps(right + i + 8), scale));
        lowest = _mm256_min_epi32(lowest,
                                  _mm256_min_epi32(_mm256_min_epi32(l0, l1), _mm256_min_epi32(r0, r1)));
        // Signed saturation limits to -32768..32767. Packing and interleaving both work
        // within 128-bit lanes and their orders cancel: frames i..i+7, then i+8..i+15.
        const __m256i l = _mm256_packs_epi32(l0, l1);
        const __m256i r = _mm256_packs_epi32(r0, r1);
        __m256i* out = reinterpret_cast<__m256i*>(interleaved + 2 * i);
        _mm256_storeu_si256(out, _mm256_unpacklo_epi16(l, r));
        _mm256_storeu_si256(out + 1, _mm256_unpackhi_epi16(l, r));
    };
    int32_t i = 0;
    for (; i + 16 <= frames; i += 16) step(i);
    // The last frames: one more step ending at the block's end, over frames already done.
    if (i < frames) step(frames - 16);
    const __m256i indefinite = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(lowest, indefinite)) != 0) {
        ConvertToS16Reference(left, right, interleaved, frames);
    }
}

void ConvertFromS16Avx2(const short* interleaved, float* left, float* right, int32_t frames) {
    if (frames < 8) {
        ConvertFromS16Sse2(interleaved, left, right, frames);
        return;
    }
    // Each 32-bit lane is one frame: left in the low half, right in the high half. Moved to
    // the high half, each is the sample times 65536; converted and scaled by 2^-31 it is
    // the sample times 2^-15, exactly.
    const __m256 scale = _mm256_set1_ps(1.0f / 2147483648.0f);
    const __m256i highHalf = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
    auto step = [&](int32_t i) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(interleaved + 2 * i));
        const __m256i l = _mm256_slli_epi32(v, 16);
        const __m256i r = _mm256_and_si256(v, highHalf);
        _mm256_storeu_ps(left + i, _mm256_mul_ps(_mm256_cvtepi32_ps(l), scale));
        _mm256_storeu_ps(right + i, _mm256_mul_ps(_mm256_cvtepi32_ps(r), scale));
    };
    int32_t i = 0;
    for (; i + 16 <= frames; i += 16) {
        step(i);
        step(i + 8);
    }
    if (i + 8 <= frames) {
        step(i);
        i += 8;
    }
    if (i < frames) step(frames - 8);
}
