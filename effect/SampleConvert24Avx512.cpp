// The AVX-512 24-bit kernels: 16 frames a step, 96 bytes of the packed buffer. Compiled for
// AVX-512F/BW on its own; called only when the CPU has them and the OS saves the ZMM and
// opmask state (ChooseKernels). Includes nothing with inline functions shared with the rest
// of the module.
//
// As in AVX2, a byte shuffle within each 128-bit lane packs or unpacks two frames (12 bytes,
// three 32-bit words); a two-source permute of 32-bit words then moves the lanes' words
// from or to their places in the packed buffer, so every step reads or writes exactly its
// 96 bytes.
#include <immintrin.h>

#include "effect/SampleConvert.h"

namespace {

// As in the narrower kernels: limited in floating point, a NaN truncated to 0x80000000,
// whose low 24 bits are 0.
inline __m512i ToS24Lanes(__m512 x) {
    const __m512 p = _mm512_mul_ps(x, _mm512_set1_ps(kToS24Scale));
    const __m512 limited = _mm512_min_ps(_mm512_set1_ps(8388607.0f),
                                         _mm512_max_ps(_mm512_set1_ps(-8388608.0f), p));
    return _mm512_cvttps_epi32(limited);
}

inline __m512i EachLane(const char (&b)[16]) {
    return _mm512_broadcast_i32x4(_mm_setr_epi8(b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7],
                                                b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                                                b[15]));
}

}  // namespace

void ConvertToS24Avx512(const float* left, const float* right, uint8_t* packed,
                        int32_t frames) {
    if (frames < 16) {
        ConvertToS24Avx2(left, right, packed, frames);
        return;
    }
    // Each lane's four values' low 3 bytes into its first three words.
    const __m512i pack = EachLane({0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1});
    // Lanes of frames (0 1 | 4 5 | 8 9 | 12 13) in `a` and (2 3 | 6 7 | ...) in `b` (words
    // 16 and up), in the order of the packed buffer: 16 words, then 8.
    const __m512i first = _mm512_setr_epi32(0, 1, 2, 16, 17, 18, 4, 5, 6, 20, 21, 22, 8, 9, 10, 24);
    const __m512i rest = _mm512_setr_epi32(25, 26, 12, 13, 14, 28, 29, 30, 0, 0, 0, 0, 0, 0, 0, 0);
    auto step = [&](int32_t i) {
        const __m512i l = ToS24Lanes(_mm512_loadu_ps(left + i));
        const __m512i r = ToS24Lanes(_mm512_loadu_ps(right + i));
        const __m512i a = _mm512_shuffle_epi8(_mm512_unpacklo_epi32(l, r), pack);
        const __m512i b = _mm512_shuffle_epi8(_mm512_unpackhi_epi32(l, r), pack);
        uint8_t* out = packed + 6 * i;
        _mm512_storeu_si512(out, _mm512_permutex2var_epi32(a, first, b));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64),
                            _mm512_castsi512_si256(_mm512_permutex2var_epi32(a, rest, b)));
    };
    int32_t i = 0;
    for (; i + 16 <= frames; i += 16) step(i);
    // The last frames: one more step ending at the block's end, over frames already done.
    if (i < frames) step(frames - 16);
}

void ConvertFromS24Avx512(const uint8_t* packed, float* left, float* right, int32_t frames) {
    if (frames < 16) {
        ConvertFromS24Avx2(packed, left, right, frames);
        return;
    }
    const __m512 scale = _mm512_set1_ps(1.0f / 2147483648.0f);
    // The step's 24 words (16 loaded, then 8 as words 16 and up): two frames, three words,
    // into each lane, pairs 0 2 4 6 in `a` and 1 3 5 7 in `b`.
    const __m512i evenPairs = _mm512_setr_epi32(0, 1, 2, 0, 6, 7, 8, 0, 12, 13, 14, 0, 18, 19, 20, 0);
    const __m512i oddPairs = _mm512_setr_epi32(3, 4, 5, 0, 9, 10, 11, 0, 15, 16, 17, 0, 21, 22, 23, 0);
    // A lane's two frames (La Ra Lb Rb) as La Lb Ra Rb, each the sample times 256.
    const __m512i unpack = EachLane({-1, 0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11});
    auto step = [&](int32_t i) {
        const uint8_t* in = packed + 6 * i;
        const __m512i x = _mm512_loadu_si512(in);
        const __m512i y =
            _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 64)));
        const __m512i a = _mm512_shuffle_epi8(_mm512_permutex2var_epi32(x, evenPairs, y), unpack);
        const __m512i b = _mm512_shuffle_epi8(_mm512_permutex2var_epi32(x, oddPairs, y), unpack);
        _mm512_storeu_ps(left + i,
                         _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_unpacklo_epi64(a, b)), scale));
        _mm512_storeu_ps(right + i,
                         _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_unpackhi_epi64(a, b)), scale));
    };
    int32_t i = 0;
    for (; i + 16 <= frames; i += 16) step(i);
    if (i < frames) step(frames - 16);
}
