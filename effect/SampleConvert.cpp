#include "effect/SampleConvert.h"

#include <cpuid.h>
#include <emmintrin.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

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

void ConvertFromS16Reference(const short* interleaved, float* left, float* right, int32_t frames) {
    for (int32_t i = 0; i < frames; ++i) {
        left[i] = interleaved[2 * i] * kFromS16Scale;
        right[i] = interleaved[2 * i + 1] * kFromS16Scale;
    }
}

namespace {

// The value cvttps2dq gives for NaN and for products outside the int32 range.
constexpr int kIndefinite = static_cast<int>(0x80000000u);

}  // namespace

void ConvertToS16Sse2(const float* left, const float* right, short* interleaved,
                      int32_t frames) {
    const __m128 scale = _mm_set1_ps(kToS16Scale);
    const __m128i indefinite = _mm_set1_epi32(kIndefinite);
    int32_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        // Products are exact; truncation toward zero whatever the rounding mode. Every
        // product in the int32 range is then limited by the packing's signed saturation.
        const __m128i l0 = _mm_cvttps_epi32(_mm_mul_ps(_mm_loadu_ps(left + i), scale));
        const __m128i l1 = _mm_cvttps_epi32(_mm_mul_ps(_mm_loadu_ps(left + i + 4), scale));
        const __m128i r0 = _mm_cvttps_epi32(_mm_mul_ps(_mm_loadu_ps(right + i), scale));
        const __m128i r1 = _mm_cvttps_epi32(_mm_mul_ps(_mm_loadu_ps(right + i + 4), scale));
        // NaN, and products at or beyond +-2^31 (inputs of magnitude 65536 and more), came
        // out as 0x80000000; those rare frames take the exact per-sample path.
        const __m128i odd = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi32(l0, indefinite), _mm_cmpeq_epi32(l1, indefinite)),
            _mm_or_si128(_mm_cmpeq_epi32(r0, indefinite), _mm_cmpeq_epi32(r1, indefinite)));
        if (_mm_movemask_epi8(odd) != 0) {
            ConvertToS16Reference(left + i, right + i, interleaved + 2 * i, 8);
            continue;
        }
        const __m128i l = _mm_packs_epi32(l0, l1);  // -32768 .. 32767
        const __m128i r = _mm_packs_epi32(r0, r1);
        __m128i* out = reinterpret_cast<__m128i*>(interleaved + 2 * i);
        _mm_storeu_si128(out, _mm_unpacklo_epi16(l, r));      // frames i .. i+3
        _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(l, r));  // frames i+4 .. i+7
    }
    ConvertToS16Reference(left + i, right + i, interleaved + 2 * i, frames - i);
}

void ConvertFromS16Sse2(const short* interleaved, float* left, float* right, int32_t frames) {
    const __m128 scale = _mm_set1_ps(kFromS16Scale);
    const __m128i leftOnly = _mm_set1_epi32(1);  // multiplies (L, R) pairs by (1, 0)
    int32_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        // L0 R0 L1 R1 L2 R2 L3 R3 per register: left in the low half of each 32-bit lane.
        const __m128i* in = reinterpret_cast<const __m128i*>(interleaved + 2 * i);
        const __m128i v0 = _mm_loadu_si128(in);
        const __m128i v1 = _mm_loadu_si128(in + 1);
        // -32768 .. 32767, sign-extended, then exactly scaled.
        const __m128i l0 = _mm_madd_epi16(v0, leftOnly), l1 = _mm_madd_epi16(v1, leftOnly);
        const __m128i r0 = _mm_srai_epi32(v0, 16), r1 = _mm_srai_epi32(v1, 16);
        _mm_storeu_ps(left + i, _mm_mul_ps(_mm_cvtepi32_ps(l0), scale));
        _mm_storeu_ps(left + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(l1), scale));
        _mm_storeu_ps(right + i, _mm_mul_ps(_mm_cvtepi32_ps(r0), scale));
        _mm_storeu_ps(right + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(r1), scale));
    }
    ConvertFromS16Reference(interleaved + 2 * i, left + i, right + i, frames - i);
}

// ---- the choice of kernels ----

namespace {

const SampleKernels kKernels[kKernelLevels] = {
    {KernelLevel::kSse2, "sse2", ConvertToS16Sse2, ConvertFromS16Sse2, ConvertToS24Sse2,
     ConvertFromS24Sse2},
    {KernelLevel::kAvx2, "avx2", ConvertToS16Avx2, ConvertFromS16Avx2, ConvertToS24Avx2,
     ConvertFromS24Avx2},
    {KernelLevel::kAvx512, "avx512", ConvertToS16Avx512, ConvertFromS16Avx512, ConvertToS24Avx512,
     ConvertFromS24Avx512},
};

// Written once, by ChooseKernels, before any effect can process; read by every block.
const SampleKernels* gChosen = &kKernels[0];
bool gKernelsChosen = false;

uint64_t EnabledStateComponents() {
    uint32_t lo, hi;
    __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t(hi) << 32) | lo;
}

// The level QUILLON_KERNEL names, or -1.
int NamedLevel() {
    char value[16] = {};
    const DWORD n = GetEnvironmentVariableA("QUILLON_KERNEL", value, sizeof value);
    if (n == 0 || n >= sizeof value) return -1;
    for (char& c : value) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const SampleKernels& k : kKernels) {
        if (strcmp(value, k.name) == 0) return static_cast<int>(k.level);
    }
    return -1;
}

}  // namespace

const SampleKernels& KernelsOf(KernelLevel level) {
    return kKernels[static_cast<int>(level)];
}

KernelLevel BestKernelLevel() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return KernelLevel::kSse2;
    const bool osxsave = c & bit_OSXSAVE, avx = c & bit_AVX;
    if (!osxsave || !avx) return KernelLevel::kSse2;
    // The OS must save what the kernels use: XMM and YMM state, and for AVX-512 the opmask
    // and both halves of the ZMM state.
    const uint64_t xcr0 = EnabledStateComponents();
    if ((xcr0 & 0x6) != 0x6) return KernelLevel::kSse2;
    if (__get_cpuid_max(0, nullptr) < 7) return KernelLevel::kSse2;
    __cpuid_count(7, 0, a, b, c, d);
    if (!(b & bit_AVX2)) return KernelLevel::kSse2;
    const bool avx512 = (b & bit_AVX512F) && (b & bit_AVX512BW) && (xcr0 & 0xE6) == 0xE6;
    return avx512 ? KernelLevel::kAvx512 : KernelLevel::kAvx2;
}

CpuMaker ThisCpuMaker() {
    unsigned a, b, c, d;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return CpuMaker::kOther;
    char vendor[13];
    memcpy(vendor, &b, 4);
    memcpy(vendor + 4, &d, 4);
    memcpy(vendor + 8, &c, 4);
    vendor[12] = 0;
    if (strcmp(vendor, "GenuineIntel") == 0) return CpuMaker::kIntel;
    if (strcmp(vendor, "AuthenticAMD") == 0) return CpuMaker::kAmd;
    return CpuMaker::kOther;
}

KernelLevel DefaultKernelLevel(CpuMaker maker, KernelLevel best) {
    return maker == CpuMaker::kIntel ? KernelLevel::kSse2 : best;
}

void ChooseKernels() {
    if (gKernelsChosen) return;
    gKernelsChosen = true;
    const int best = static_cast<int>(BestKernelLevel());
    int level = static_cast<int>(DefaultKernelLevel(ThisCpuMaker(), KernelLevel(best)));
    const int named = NamedLevel();
    if (named >= 0 && named <= best) level = named;
    gChosen = &kKernels[level];
    char line[64];
    snprintf(line, sizeof line, "Quillon.ae: conversion kernel: %s\n", gChosen->name);
    OutputDebugStringA(line);
}

const SampleKernels& ChosenKernels() {
    return *gChosen;
}

// Blocks shorter than the narrowest kernel's step go straight to the per-sample loop, which
// every kernel would hand them to, after their own prologues, in the end.
constexpr int32_t kShortBlock = 8;

void ConvertToS16(const float* left, const float* right, short* interleaved, int32_t frames) {
    if (frames < kShortBlock) {
        ConvertToS16Reference(left, right, interleaved, frames);
        return;
    }
    gChosen->toS16(left, right, interleaved, frames);
}

void ConvertFromS16(const short* interleaved, float* left, float* right, int32_t frames) {
    if (frames < kShortBlock) {
        ConvertFromS16Reference(interleaved, left, right, frames);
        return;
    }
    gChosen->fromS16(interleaved, left, right, frames);
}

void ConvertToS24(const float* left, const float* right, uint8_t* packed, int32_t frames) {
    if (frames < kShortBlock) {
        ConvertToS24Reference(left, right, packed, frames);
        return;
    }
    gChosen->toS24(left, right, packed, frames);
}

void ConvertFromS24(const uint8_t* packed, float* left, float* right, int32_t frames) {
    if (frames < kShortBlock) {
        ConvertFromS24Reference(packed, left, right, frames);
        return;
    }
    gChosen->fromS24(packed, left, right, frames);
}
