// The AVX-512BW kernels: 32 frames a step to 16 bits. Compiled for AVX-512F/BW on its own;
// called only when the CPU has them and the OS saves the ZMM and opmask state
// (ChooseKernels). Includes nothing with inline functions shared with the rest of the
// module.
#include <immintrin.h>

#include "effect/SampleConvert.h"

void ConvertToS16Avx512(const float* left, const float* right, short* interleaved,
                        int32_t frames) {
    if (frames < 32) {
        ConvertToS16Avx2(left, right, interleaved, frames);
        return;
    }
    const __m512 scale = _mm512_set1_ps(kToS16Scale);
    // As in the AVX2 kernel: INT_MIN anywhere means NaN or a huge sample in the block.
    __m512i lowest = _mm512_set1_epi32(0x7FFFFFFF);
    auto step = [&](int32_t i) {
        const __m512i l0 = _mm512_cvttps_epi32(_mm512_mul_ps(_mm512_loadu_ps(left + i), scale));
        const __m512i l1 =
            _mm512_cvttps_epi32(_mm512_mul_ps(_mm512_loadu_ps(left + i + 16), scale));
        const __m512i r0 = _mm512_cvttps_epi32(_mm512_mul_ps(_mm512_loadu_ps(right + i), scale));
        const __m512i r1 =
            _mm512_cvttps_epi32(_mm512_mul_ps(_mm512_loadu_ps(right + i + 16), scale));
        lowest = _mm512_min_epi32(lowest,
                                  _mm512_min_epi32(_mm512_min_epi32(l0, l1), _mm512_min_epi32(r0, r1)));
        // Within each 128-bit lane, as in AVX2: frames i..i+15, then i+16..i+31.
        const __m512i l = _mm512_packs_epi32(l0, l1);
        const __m512i r = _mm512_packs_epi32(r0, r1);
        __m512i* out = reinterpret_cast<__m512i*>(interleaved + 2 * i);
        _mm512_storeu_si512(out, _mm512_unpacklo_epi16(l, r));
        _mm512_storeu_si512(out + 1, _mm512_unpackhi_epi16(l, r));
    };
    int32_t i = 0;
    for (; i + 32 <= frames; i += 32) step(i);
    if (i < frames) step(frames - 32);
    if (_mm512_cmpeq_epi32_mask(lowest, _mm512_set1_epi32(static_cast<int>(0x80000000u))) != 0) {
        ConvertToS16Reference(left, right, interleaved, frames);
    }
}

void ConvertFromS16Avx512(const short* interleaved, float* left, float* right, int32_t frames) {
    // 512-bit loads right after the 512-bit stores of the way in miss store forwarding;
    // 256-bit loads do not, and the back conversion is light: the AVX2 kernel it is.
    ConvertFromS16Avx2(interleaved, left, right, frames);
}
