// The conversion kernels, white-box: every kernel this CPU has against the plain
// reference, for every value, length and alignment.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <windows.h>

#include "effect/SampleConvert.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

float FromBits(uint32_t b) {
    float f;
    memcpy(&f, &b, 4);
    return f;
}

// Every kernel this CPU has, each compared with the reference.
std::vector<const SampleKernels*> KernelsOnThisCpu() {
    std::vector<const SampleKernels*> out;
    for (int level = 0; level <= static_cast<int>(BestKernelLevel()); ++level) {
        out.push_back(&KernelsOf(KernelLevel(level)));
    }
    return out;
}

// Every 16-bit boundary and its neighbouring floats, the specials, random values and random
// bit patterns (NaNs, infinities and denormals among them).
std::vector<float> KernelInputs() {
    std::vector<float> values;
    for (int s = -32769; s <= 32768; ++s) {
        const float x = s * kFromS16Scale;
        values.insert(values.end(), {x, std::nextafter(x, 2.0f), std::nextafter(x, -2.0f)});
    }
    values.insert(values.end(), {kInf, -kInf, kNaN, -kNaN, 1e-45f, -1e-45f, 0.0f, -0.0f, 3.4e38f,
                                 -3.4e38f, FromBits(0x7f800001u), 65536.0f, -65536.0f,
                                 65535.99f, -65535.99f, 2.0f, -2.0f});
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> dist(-1.5f, 1.5f);
    for (int i = 0; i < 100000; ++i) values.push_back(dist(rng));
    for (int i = 0; i < 100000; ++i) values.push_back(FromBits(rng()));
    return values;
}

TEST(ConversionTest, EveryKernelMatchesTheReferenceEverywhere) {
    const std::vector<float> values = KernelInputs();
    const int frames = static_cast<int>(values.size() / 2);
    const float* l = values.data();
    const float* r = values.data() + frames;
    std::vector<short> ref(2 * frames);
    ConvertToS16Reference(l, r, ref.data(), frames);
    std::vector<short> all(65536);
    for (int i = 0; i < 65536; ++i) all[i] = static_cast<short>(i - 32768);
    std::vector<float> rl(32768), rr(32768);
    ConvertFromS16Reference(all.data(), rl.data(), rr.data(), 32768);
    for (const SampleKernels* k : KernelsOnThisCpu()) {
        SCOPED_TRACE(k->name);
        std::vector<short> fast(2 * frames);
        k->toS16(l, r, fast.data(), frames);
        EXPECT_EQ(fast, ref);
        std::vector<float> fl(32768), fr(32768);
        k->fromS16(all.data(), fl.data(), fr.data(), 32768);
        EXPECT_EQ(fl, rl);
        EXPECT_EQ(fr, rr);
        EXPECT_EQ(fl[0], -1.0f);
        EXPECT_EQ(fr[32767], 0.999969482421875f);
    }
}

// Every block length from 0 to 100 frames, from every alignment of all five arrays, with a
// NaN placed in some blocks so the exact fallback runs on every length too. Writes stay
// inside the block: guard values around each output are checked.
TEST(ConversionTest, EveryKernelHandlesEveryTailAndAlignment) {
    const std::vector<float> values = KernelInputs();
    std::mt19937 rng(99);
    for (const SampleKernels* k : KernelsOnThisCpu()) {
        SCOPED_TRACE(k->name);
        int mismatches = 0;
        for (int frames = 0; frames <= 100; ++frames) {
            for (int offset = 0; offset < 4; ++offset) {
                const size_t start = rng() % (values.size() - 2 * 200);
                std::vector<float> inL(frames + 8), inR(frames + 8);
                for (int i = 0; i < frames; ++i) {
                    inL[offset + i] = values[start + i];
                    inR[offset + i] = values[start + 200 + i];
                }
                if (frames > 0 && frames % 3 == 0) inR[offset + rng() % frames] = kNaN;
                const float* l = inL.data() + offset;
                const float* r = inR.data() + offset;
                std::vector<short> want(2 * frames + 1), got(2 * frames + 16, 0x5a5a);
                ConvertToS16Reference(l, r, want.data(), frames);
                short* buffer = got.data() + offset;  // 2-byte steps of misalignment
                k->toS16(l, r, buffer, frames);
                mismatches += memcmp(buffer, want.data(), 2 * frames * sizeof(short)) != 0;
                mismatches += buffer[2 * frames] != 0x5a5a;
                std::vector<float> outL(frames + 8, -9.0f), outR(frames + 8, -9.0f);
                std::vector<float> refL(frames + 1), refR(frames + 1);
                ConvertFromS16Reference(buffer, refL.data(), refR.data(), frames);
                k->fromS16(buffer, outL.data() + offset, outR.data() + offset, frames);
                mismatches += memcmp(outL.data() + offset, refL.data(), frames * 4) != 0;
                mismatches += memcmp(outR.data() + offset, refR.data(), frames * 4) != 0;
                mismatches += outL[offset + frames] != -9.0f || outR[offset + frames] != -9.0f;
                mismatches += offset > 0 && (outL[offset - 1] != -9.0f || outR[offset - 1] != -9.0f);
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST(ConversionTest, TheChosenKernelIsTheBestThisCpuHas) {
    // This program's QUILLON_KERNEL is not set (the reference host's tests force each).
    if (GetEnvironmentVariableA("QUILLON_KERNEL", nullptr, 0) != 0) GTEST_SKIP();
    ChooseKernels();
    EXPECT_EQ(ChosenKernels().level, BestKernelLevel());
    EXPECT_STREQ(ChosenKernels().name, KernelsOf(BestKernelLevel()).name);
}

TEST(ConversionTest, ReferenceFollowsTheWorkedValues) {
    const struct {
        float in;
        short s;
    } cases[] = {{0.5f, 16384},   {0.0001f, 3},           {-0.0001f, -3},   {1.0f, 32767},
                 {-1.0f, -32768}, {2.0f, 32767},          {-2.0f, -32768},  {1.5e-05f, 0},
                 {-1.5e-05f, 0},  {3.0517578125e-05f, 1}, {1.0e10f, 32767}, {-1.0e10f, -32768},
                 {kInf, 32767},   {-kInf, -32768},        {kNaN, 0}};
    for (const auto& c : cases) EXPECT_EQ(FloatToS16Reference(c.in), c.s) << c.in;
}

}  // namespace
