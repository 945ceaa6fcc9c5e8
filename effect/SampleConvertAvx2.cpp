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

namespace {

// Frames from `p` to its next 64-byte boundary, the start of a cache line (0 on one), or 0
// for a pointer that is not 4-byte aligned, which no whole number of frames brings to a
// boundary.
int32_t FramesToLine(const float* p) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    return at % 4 != 0 ? 0 : static_cast<int32_t>((0u - at) % 64 / 4);
}

// Each 32-bit lane of `v` is one frame: left in the low half, right in the high half.
// Moved to the high half, each is the sample times 65536; converted and scaled by 2^-31 it
// is the sample times 2^-15, exactly.
inline __m256 LeftOf(__m256i v) {
    return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_slli_epi32(v, 16)),
                         _mm256_set1_ps(1.0f / 2147483648.0f));
}
inline __m256 RightOf(__m256i v) {
    const __m256i highHalf = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
    return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(v, highHalf)),
                         _mm256_set1_ps(1.0f / 2147483648.0f));
}

// At least 8 frames back to float, 8 a step, each step's left and right store in turn; the
// last step ends at the block's end, over frames already done. Helpers here are internal to
// this file: an inline function shared with SSE2 code could be replaced by this file's AVX
// copy.
inline void FromS16Steps(const short* interleaved, float* left, float* right, int32_t frames) {
    auto step = [&](int32_t i) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(interleaved + 2 * i));
        _mm256_storeu_ps(left + i, LeftOf(v));
        _mm256_storeu_ps(right + i, RightOf(v));
    };
    const int32_t last = frames - 8;
    int32_t i = 0;
    for (; i + 8 < last; i += 16) {
        step(i);
        step(i + 8);
    }
    if (i < last) step(i);
    step(last);
}

// At least 16 frames back to float, 16 a step: both stores of the left output's 64 bytes,
// then both of the right's, so that each line is written whole before the next is started.
// After one unaligned step at the start, the steps start on the left output's lines (and on
// the right's when both lie alike mod 64); they convert some of the first step's frames
// again, to the same values. The last step ends at the block's end.
inline void FromS16Lines(const short* interleaved, float* left, float* right, int32_t frames) {
    auto step = [&](int32_t i) {
        const __m256i* in = reinterpret_cast<const __m256i*>(interleaved + 2 * i);
        const __m256i v0 = _mm256_loadu_si256(in);
        const __m256i v1 = _mm256_loadu_si256(in + 1);
        _mm256_storeu_ps(left + i, LeftOf(v0));
        _mm256_storeu_ps(left + i + 8, LeftOf(v1));
        _mm256_storeu_ps(right + i, RightOf(v0));
        _mm256_storeu_ps(right + i + 8, RightOf(v1));
    };
    int32_t i = FramesToLine(left);
    if (i != 0) step(0);
    for (; i + 16 <= frames; i += 16) step(i);
    if (i < frames) step(frames - 16);
}

}  // namespace

void ConvertFromS16Avx2(const short* interleaved, float* left, float* right, int32_t frames) {
    if (frames < 8) {
        ConvertFromS16Sse2(interleaved, left, right, frames);
        return;
    }
    // Short blocks take unaligned steps: an extra step is a large part of them, and when
    // the way in has just written the 16-bit buffer (a DSP that returns at once), loads
    // that straddle its stores wait for them.
    if (frames < kFromS16AlignFrom) {
        FromS16Steps(interleaved, left, right, frames);
        return;
    }
    // The back conversion is bound by its stores. A 32-byte store to an output that is not
    // 32-byte aligned splits a cache line every other time, and stores that alternate
    // between the two outputs' lines, half a line each, measured far slower at 4096 frames
    // on an Intel core than both halves of one line, then both of the other's. So the
    // steps are aligned to the left output's lines and write each line whole. A right
    // output that lies otherwise mod 64 takes the same steps: a pass per channel, each
    // aligned to its own output, loads every frame twice and measured slower on a Zen 5
    // at every length.
    FromS16Lines(interleaved, left, right, frames);
}
