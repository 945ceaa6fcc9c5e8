// Conversion between the host's planar float stereo and the DSP's interleaved 16-bit
// stereo. [audio thread]; no allocation, no lock.
//
// To 16 bits: multiply by 32768 (exact for every finite product), truncate toward zero,
// limit to -32768..32767 (infinities included); NaN becomes 0. Truncation is what the
// conversion has always done, so a saved project renders the same, and it does not depend
// on the rounding mode a DSP may have left behind (cvttps2dq truncates whatever MXCSR says).
// Back: multiply by 2^-15, exact.
#pragma once

#include <cstdint>

constexpr float kToS16Scale = 32768.0f;
constexpr float kFromS16Scale = 3.0517578125e-05f;  // 1 / 32768

// Reads every input sample before writing any output: out may be the buffer of a later
// step only, never the inputs.
void ConvertToS16(const float* left, const float* right, short* interleaved, int32_t frames);
void ConvertFromS16(const short* interleaved, float* left, float* right, int32_t frames);

// Plain per-sample references, kept beside the fast kernels for tests to compare with.
short FloatToS16Reference(float x);
void ConvertToS16Reference(const float* left, const float* right, short* interleaved,
                           int32_t frames);
void ConvertFromS16Reference(const short* interleaved, float* left, float* right, int32_t frames);
