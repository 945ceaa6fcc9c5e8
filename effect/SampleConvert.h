// Conversion between the host's planar float stereo and the DSP's interleaved 16-bit
// stereo. [audio thread]; no allocation, no lock.
//
// To 16 bits: multiply by 32768 (exact for every finite product), truncate toward zero,
// limit to -32768..32767 (infinities included); NaN becomes 0. Truncation is what the
// conversion has always done, so a saved project renders the same, and it does not depend
// on the rounding mode a DSP may have left behind (cvttps2dq truncates whatever MXCSR says).
// Back: multiply by 2^-15, exact; it raises no floating-point exception.
//
// At 24 bits the same rules, scaled: multiply by 8388608 (2^23), truncate toward zero, limit
// to -8388608..8388607 (infinities included), NaN to 0; back by 2^-23, exact for every
// 24-bit value. The DSP's samples are packed 3-byte little-endian signed values, interleaved
// left then right, 6 bytes a frame.
//
// Kernels: SSE2 is the baseline; AVX2 and AVX-512BW variants are chosen once per process,
// when the first effect is made, if the CPU has them and the OS saves their registers.
// Every kernel gives exactly the reference's samples, for every input.
#pragma once

#include <cstdint>

constexpr float kToS16Scale = 32768.0f;
constexpr float kFromS16Scale = 3.0517578125e-05f;  // 1 / 32768
constexpr float kToS24Scale = 8388608.0f;
constexpr float kFromS24Scale = 1.1920928955078125e-07f;  // 1 / 8388608
constexpr int32_t kS24Max = 8388607;
constexpr int32_t kS24Min = -8388608;
// Bytes of one interleaved stereo frame at each depth.
constexpr int32_t kS16FrameBytes = 4;
constexpr int32_t kS24FrameBytes = 6;

// The wider back conversions align their stores to the float outputs' 64-byte lines from
// these lengths on: the AVX2 one to the left output's, the AVX-512 one to both outputs'
// when they lie alike mod 64. Shorter blocks take unaligned steps, which measured faster
// there than the extra first step that aligning takes.
constexpr int32_t kFromS16AlignFrom = 256;
constexpr int32_t kFromS16LineStoresFrom = 512;

typedef void (*ToS16Kernel)(const float* left, const float* right, short* interleaved,
                            int32_t frames);
typedef void (*FromS16Kernel)(const short* interleaved, float* left, float* right,
                              int32_t frames);
// 24 bits: `packed` holds 6 bytes a frame. A kernel touches exactly the block's bytes of it,
// and exactly the block's frames of the floats.
typedef void (*ToS24Kernel)(const float* left, const float* right, uint8_t* packed,
                            int32_t frames);
typedef void (*FromS24Kernel)(const uint8_t* packed, float* left, float* right, int32_t frames);

// Lowest first; the order QUILLON_KERNEL compares with.
enum class KernelLevel { kSse2 = 0, kAvx2 = 1, kAvx512 = 2 };
constexpr int kKernelLevels = 3;

struct SampleKernels {
    KernelLevel level;
    const char* name;  // "sse2", "avx2", "avx512"
    // Reads every input sample before writing any output: `interleaved` may be any buffer
    // but the inputs.
    ToS16Kernel toS16;
    FromS16Kernel fromS16;
    ToS24Kernel toS24;
    FromS24Kernel fromS24;
};

// The kernels of one level, whether or not this CPU can run them.
const SampleKernels& KernelsOf(KernelLevel level);
// The best level this CPU runs and its OS saves the registers of (CPUID and XGETBV).
KernelLevel BestKernelLevel();

// Who made the CPU (CPUID's vendor string), as far as the default kernel depends on it.
enum class CpuMaker { kOther = 0, kIntel, kAmd };
CpuMaker ThisCpuMaker();
// The level blocks use unless QUILLON_KERNEL names another, for a CPU of `maker` that runs
// up to `best`. Chosen for blocks as a host at real time gives them, each after a gap of a
// millisecond or more (see docs/benchmark.md):
// - AMD: the best. On a Zen 5, AVX-512 measured fastest back to back and after 1 ms gaps,
//   and left the clock of the host's own code alone; after 10 ms gaps AVX2 was mostly
//   faster, by up to 0.8 us a 512-frame block.
// - Intel: SSE2. On an Ice Lake server the wide units, idle for 0.7 ms or more, ran AVX2 and
//   AVX-512 3.5 times slower for the next 100-150 us, below SSE2, and AVX-512 lowered the
//   core's clock for 1-2 ms after; only blocks back to back ran faster wide.
// - Others: the best.
KernelLevel DefaultKernelLevel(CpuMaker maker, KernelLevel best);
// Chooses the process's kernels, once: the default level for this CPU, or the one that the
// environment variable QUILLON_KERNEL names (sse2, avx2 or avx512, any case; anything else,
// or a level the CPU lacks, is ignored). Later calls change nothing. Tells a debugger which
// (OutputDebugString "Quillon.ae: conversion kernel: NAME"). [ui thread], when the first
// effect is made.
void ChooseKernels();
// The chosen kernels; SSE2 until ChooseKernels has run.
const SampleKernels& ChosenKernels();

// Through the chosen kernels.
void ConvertToS16(const float* left, const float* right, short* interleaved, int32_t frames);
void ConvertFromS16(const short* interleaved, float* left, float* right, int32_t frames);
void ConvertToS24(const float* left, const float* right, uint8_t* packed, int32_t frames);
void ConvertFromS24(const uint8_t* packed, float* left, float* right, int32_t frames);

// Plain per-sample references, kept beside the fast kernels for tests to compare with.
short FloatToS16Reference(float x);
void ConvertToS16Reference(const float* left, const float* right, short* interleaved,
                           int32_t frames);
void ConvertFromS16Reference(const short* interleaved, float* left, float* right, int32_t frames);
int32_t FloatToS24Reference(float x);
// One packed 24-bit sample at `at`, and back.
inline void StoreS24(uint8_t* at, int32_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
    at[2] = static_cast<uint8_t>(v >> 16);
}
inline int32_t LoadS24(const uint8_t* at) {
    const uint32_t high = uint32_t(at[0]) << 8 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 24;
    return static_cast<int32_t>(high) >> 8;  // arithmetic: the sign comes down with it
}
void ConvertToS24Reference(const float* left, const float* right, uint8_t* packed,
                           int32_t frames);
void ConvertFromS24Reference(const uint8_t* packed, float* left, float* right, int32_t frames);

// The kernels of each level, for the selection table and for tests.
void ConvertToS16Sse2(const float* left, const float* right, short* interleaved, int32_t frames);
void ConvertFromS16Sse2(const short* interleaved, float* left, float* right, int32_t frames);
void ConvertToS16Avx2(const float* left, const float* right, short* interleaved, int32_t frames);
void ConvertFromS16Avx2(const short* interleaved, float* left, float* right, int32_t frames);
void ConvertToS16Avx512(const float* left, const float* right, short* interleaved,
                        int32_t frames);
void ConvertFromS16Avx512(const short* interleaved, float* left, float* right, int32_t frames);
void ConvertToS24Sse2(const float* left, const float* right, uint8_t* packed, int32_t frames);
void ConvertFromS24Sse2(const uint8_t* packed, float* left, float* right, int32_t frames);
void ConvertToS24Avx2(const float* left, const float* right, uint8_t* packed, int32_t frames);
void ConvertFromS24Avx2(const uint8_t* packed, float* left, float* right, int32_t frames);
void ConvertToS24Avx512(const float* left, const float* right, uint8_t* packed, int32_t frames);
void ConvertFromS24Avx512(const uint8_t* packed, float* left, float* right, int32_t frames);
