// The AVX-512BW kernels: 32 frames a step to 16 bits, 16 back. Compiled for AVX-512F/BW on
// its own; called only when the CPU has them and the OS saves the ZMM and opmask state
// (ChooseKernels). Includes nothing with inline functions shared with the rest of the module.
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

namespace {

// 16 frames back to float, as in the AVX2 kernel: left in the low half of each lane, right
// in the high half, each the sample times 65536, scaled by 2^-31. One 64-byte store to each
// output.
inline void FromS16Step(const short* interleaved, float* left, float* right) {
    const __m512 scale = _mm512_set1_ps(1.0f / 2147483648.0f);
    const __m512i highHalf = _mm512_set1_epi32(static_cast<int>(0xFFFF0000u));
    const __m512i v = _mm512_loadu_si512(interleaved);
    _mm512_storeu_ps(left, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_slli_epi32(v, 16)), scale));
    _mm512_storeu_ps(right,
                     _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_and_si512(v, highHalf)), scale));
}

// Frames from `p` to its next 64-byte boundary, or 0 on one or for a pointer that is not
// 4-byte aligned.
inline int32_t FramesToLine(const float* p) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    return at % 4 != 0 ? 0 : static_cast<int32_t>((0u - at) % 64 / 4);
}

// At least 16 frames back to float, 16 a step; the last step ends at the block's end, over
// frames already done, which it converts again to the same values. Out of line, as the
// next: the choice in ConvertFromS16Avx512 jumps to one of them before any stack frame is
// set up, since every function here realigns its stack on entry, and twice would cost a
// short block a nanosecond or two.
__attribute__((noinline)) void FromS16Steps(const short* interleaved, float* left, float* right,
                                            int32_t frames) {
    auto step = [&](int32_t at) { FromS16Step(interleaved + 2 * at, left + at, right + at); };
    const int32_t last = frames - 16;
    int32_t i = 0;
    for (; i + 16 < last; i += 32) {
        step(i);
        step(i + 16);
    }
    if (i < last) step(i);
    step(last);
}

// The same into outputs that lie alike mod 64: after one unaligned step at the start, the
// steps start on the outputs' 64-byte lines.
__attribute__((noinline)) void FromS16Lines(const short* interleaved, float* left, float* right,
                                            int32_t frames) {
    auto step = [&](int32_t at) { FromS16Step(interleaved + 2 * at, left + at, right + at); };
    int32_t i = FramesToLine(left);
    if (i != 0) step(0);
    for (; i + 16 <= frames; i += 16) step(i);
    if (i < frames) step(frames - 16);
}

}  // namespace

void ConvertFromS16Avx512(const short* interleaved, float* left, float* right, int32_t frames) {
    if (frames < 16) {
        ConvertFromS16Avx2(interleaved, left, right, frames);
        return;
    }
    // 512-bit steps at every length, half as many stores as 256-bit ones. Blocks from
    // kFromS16LineStoresFrom frames on, into outputs that lie alike mod 64, take them aligned
    // to the lines: shorter blocks measured faster without the extra first step. Outputs
    // that lie otherwise take unaligned steps at every length, which measured faster than
    // steps aligned to one output, and than the AVX2 kernel's.
    const uintptr_t apart = reinterpret_cast<uintptr_t>(left) ^ reinterpret_cast<uintptr_t>(right);
    if (frames >= kFromS16LineStoresFrom && apart % 64 == 0) {
        FromS16Lines(interleaved, left, right, frames);
        return;
    }
    FromS16Steps(interleaved, left, right, frames);
}
