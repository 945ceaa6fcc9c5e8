// The conversion kernels, white-box: every kernel this CPU has against the plain
// reference, for every value, length and alignment.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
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

// One buffer of a conversion, placed at a chosen byte offset from a 64-byte boundary, with
// guard bytes from 64 bytes before that boundary to 64 bytes past its end.
class PlacedBuffer {
public:
    static constexpr unsigned char kGuard = 0xA5;
    explicit PlacedBuffer(size_t maxBytes) : storage_(maxBytes + 4 * 64) {
        const uintptr_t p = reinterpret_cast<uintptr_t>(storage_.data());
        base_ = storage_.data() + ((64 - p % 64) % 64) + 64;
    }
    // Places `bytes` at `offset` (0..63) past the boundary and fills the guards.
    unsigned char* Place(int offset, size_t bytes) {
        at_ = base_ + offset;
        bytes_ = bytes;
        memset(base_ - 64, kGuard, 64 + offset + bytes + 64);
        return at_;
    }
    // Every guard byte as it was placed.
    bool GuardsIntact() const {
        for (const unsigned char* p = base_ - 64; p < at_; ++p) {
            if (*p != kGuard) return false;
        }
        for (const unsigned char* p = at_ + bytes_; p < at_ + bytes_ + 64; ++p) {
            if (*p != kGuard) return false;
        }
        return true;
    }

private:
    std::vector<unsigned char> storage_;
    unsigned char* base_;
    unsigned char* at_ = nullptr;
    size_t bytes_ = 0;
};

// Every byte offset 0..63 from a 64-byte boundary of each of the five buffers (left in,
// right in, the 16-bit buffer, left out, right out), the others at random offsets; also both
// inputs, both outputs, and all five at the same offset. Short lengths, tails around the
// kernels' steps and a few long blocks; blocks of audio-range samples (the fast path), the
// same with one NaN (the exact fallback), and slices of every kind of value. Inputs stay as
// they were, and nothing is written outside the outputs' blocks.
TEST(ConversionTest, EveryKernelHandlesEveryByteOffsetOfEachBuffer) {
    enum { kInL, kInR, kS16, kOutL, kOutR, kBuffers };
    // Which buffers take the offset under test; the others take random ones.
    const struct {
        const char* name;
        bool takes[kBuffers];
    } modes[] = {
        {"left in", {true, false, false, false, false}},
        {"right in", {false, true, false, false, false}},
        {"16-bit buffer", {false, false, true, false, false}},
        {"left out", {false, false, false, true, false}},
        {"right out", {false, false, false, false, true}},
        {"both inputs", {true, true, false, false, false}},
        {"both outputs", {false, false, false, true, true}},
        {"all five", {true, true, true, true, true}},
    };
    std::vector<int> lengths;
    for (int n = 0; n <= 100; ++n) lengths.push_back(n);
    // Around the lengths where the back conversions change their way of working, too.
    for (int n : {127, 128, 129, kFromS16AlignFrom - 1, kFromS16AlignFrom, kFromS16AlignFrom + 1,
                  kFromS16LineStoresFrom - 1, kFromS16LineStoresFrom, kFromS16LineStoresFrom + 1,
                  1000, 4096 + 7}) {
        lengths.push_back(n);
    }
    const int maxFrames = 4096 + 7;
    const std::vector<float> values = KernelInputs();
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> audio(-1.5f, 1.5f);

    PlacedBuffer buffers[kBuffers] = {PlacedBuffer(4 * maxFrames), PlacedBuffer(4 * maxFrames),
                                      PlacedBuffer(4 * maxFrames), PlacedBuffer(4 * maxFrames),
                                      PlacedBuffer(4 * maxFrames)};
    std::vector<float> srcL(maxFrames), srcR(maxFrames), wantL(maxFrames), wantR(maxFrames);
    std::vector<short> src16(2 * maxFrames), want16(2 * maxFrames);
    for (const SampleKernels* k : KernelsOnThisCpu()) {
        SCOPED_TRACE(k->name);
        int cases = 0, failures = 0;
        std::string first;
        for (const auto& mode : modes) {
            for (int offset = 0; offset < 64; ++offset) {
                for (int frames : lengths) {
                    int at[kBuffers];
                    for (int b = 0; b < kBuffers; ++b) {
                        at[b] = mode.takes[b] ? offset : static_cast<int>(rng() % 64);
                    }
                    const size_t bytes = 4u * frames;
                    const int kind = cases++ % 3;
                    if (kind == 2) {
                        const size_t start = rng() % (values.size() - 2 * maxFrames);
                        memcpy(srcL.data(), &values[start], bytes);
                        memcpy(srcR.data(), &values[start + maxFrames], bytes);
                    } else {
                        for (int i = 0; i < frames; ++i) {
                            srcL[i] = audio(rng);
                            srcR[i] = audio(rng);
                        }
                        if (kind == 1 && frames > 0) {
                            (rng() % 2 ? srcL : srcR)[rng() % frames] = kNaN;
                        }
                    }
                    for (int i = 0; i < 2 * frames; ++i) src16[i] = static_cast<short>(rng());
                    ConvertToS16Reference(srcL.data(), srcR.data(), want16.data(), frames);
                    ConvertFromS16Reference(src16.data(), wantL.data(), wantR.data(), frames);

                    unsigned char* p[kBuffers];
                    for (int b = 0; b < kBuffers; ++b) p[b] = buffers[b].Place(at[b], bytes);
                    memcpy(p[kInL], srcL.data(), bytes);
                    memcpy(p[kInR], srcR.data(), bytes);
                    // Misaligned pointers on purpose: the kernels take any address.
                    k->toS16(reinterpret_cast<const float*>(p[kInL]),
                             reinterpret_cast<const float*>(p[kInR]),
                             reinterpret_cast<short*>(p[kS16]), frames);
                    bool ok = memcmp(p[kS16], want16.data(), bytes) == 0;
                    memcpy(p[kS16], src16.data(), bytes);
                    k->fromS16(reinterpret_cast<const short*>(p[kS16]),
                               reinterpret_cast<float*>(p[kOutL]),
                               reinterpret_cast<float*>(p[kOutR]), frames);
                    ok = ok && memcmp(p[kOutL], wantL.data(), bytes) == 0 &&
                         memcmp(p[kOutR], wantR.data(), bytes) == 0;
                    ok = ok && memcmp(p[kInL], srcL.data(), bytes) == 0 &&
                         memcmp(p[kInR], srcR.data(), bytes) == 0 &&
                         memcmp(p[kS16], src16.data(), bytes) == 0;
                    for (const PlacedBuffer& b : buffers) ok = ok && b.GuardsIntact();
                    if (!ok && failures++ == 0) {
                        char line[160];
                        snprintf(line, sizeof line,
                                 "%s at %d: %d frames, kind %d, offsets %d %d %d %d %d",
                                 mode.name, offset, frames, kind, at[0], at[1], at[2], at[3],
                                 at[4]);
                        first = line;
                    }
                }
            }
        }
        EXPECT_EQ(failures, 0) << "of " << cases << " cases; the first: " << first;
    }
}

TEST(ConversionTest, TheChosenKernelIsTheDefaultForThisCpu) {
    // This program's QUILLON_KERNEL is not set (the reference host's tests force each).
    if (GetEnvironmentVariableA("QUILLON_KERNEL", nullptr, 0) != 0) GTEST_SKIP();
    ChooseKernels();
    const KernelLevel want = DefaultKernelLevel(ThisCpuMaker(), BestKernelLevel());
    EXPECT_EQ(ChosenKernels().level, want);
    EXPECT_STREQ(ChosenKernels().name, KernelsOf(want).name);
}

TEST(ConversionTest, TheDefaultKernelPerCpuMaker) {
    const struct {
        CpuMaker maker;
        KernelLevel best, want;
    } cases[] = {
        {CpuMaker::kAmd, KernelLevel::kAvx512, KernelLevel::kAvx512},
        {CpuMaker::kAmd, KernelLevel::kAvx2, KernelLevel::kAvx2},
        {CpuMaker::kAmd, KernelLevel::kSse2, KernelLevel::kSse2},
        {CpuMaker::kIntel, KernelLevel::kAvx512, KernelLevel::kSse2},
        {CpuMaker::kIntel, KernelLevel::kAvx2, KernelLevel::kSse2},
        {CpuMaker::kIntel, KernelLevel::kSse2, KernelLevel::kSse2},
        {CpuMaker::kOther, KernelLevel::kAvx512, KernelLevel::kAvx512},
        {CpuMaker::kOther, KernelLevel::kAvx2, KernelLevel::kAvx2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DefaultKernelLevel(c.maker, c.best), c.want)
            << int(c.maker) << " " << int(c.best);
    }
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


// ---- 24 bits ----

// The reference and every kernel this CPU has, as one list: each must give the worked values.
struct Kernels24 {
    const char* name;
    ToS24Kernel to;
    FromS24Kernel from;
};
std::vector<Kernels24> Kernels24OnThisCpu() {
    std::vector<Kernels24> out = {{"reference", ConvertToS24Reference, ConvertFromS24Reference}};
    for (const SampleKernels* k : KernelsOnThisCpu()) out.push_back({k->name, k->toS24, k->fromS24});
    return out;
}

// Float inputs, their 24-bit values and what comes back: the limits, +-1 and +-2, the smallest
// steps, NaN, the infinities, -0.0, and the values just inside and outside each limit.
struct Worked24 {
    float in;
    int32_t s24;
    float out;
};
const float kTop = 8388607.0f / 8388608.0f;  // 0.99999988079071044921875
const float kStep = 1.1920928955078125e-07f;  // 2^-23
const Worked24 kWorked24[] = {
    {1.0f, 8388607, kTop},
    {-1.0f, -8388608, -1.0f},
    {2.0f, 8388607, kTop},
    {-2.0f, -8388608, -1.0f},
    {0.5f, 4194304, 0.5f},
    {-0.5f, -4194304, -0.5f},
    {kStep, 1, kStep},
    {-kStep, -1, -kStep},
    {std::nextafter(kStep, 0.0f), 0, 0.0f},   // just short of one step: truncated
    {std::nextafter(-kStep, 0.0f), 0, 0.0f},
    {3 * kStep, 3, 3 * kStep},
    {0.0f, 0, 0.0f},
    {-0.0f, 0, 0.0f},
    {1e-45f, 0, 0.0f},
    {kNaN, 0, 0.0f},
    {-kNaN, 0, 0.0f},
    {kInf, 8388607, kTop},
    {-kInf, -8388608, -1.0f},
    {kTop, 8388607, kTop},                                           // the top limit
    {std::nextafter(kTop, 0.0f), 8388606, 8388606.0f / 8388608.0f},  // just below it
    {std::nextafter(kTop, 2.0f), 8388607, kTop},                     // just above it
    {std::nextafter(-1.0f, 0.0f), -8388607, -8388607.0f / 8388608.0f},  // just above the bottom
    {std::nextafter(-1.0f, -2.0f), -8388608, -1.0f},                    // just below it
    {256.0f, 8388607, kTop},  // a product of 2^31, which no 32-bit integer holds
    {-256.0f, -8388608, -1.0f},
    {1e10f, 8388607, kTop},
    {-3.4e38f, -8388608, -1.0f},
    {0.3f, 2516582, 2516582.0f / 8388608.0f},
    {-0.3f, -2516582, -2516582.0f / 8388608.0f},
};
constexpr int kWorked24Count = sizeof kWorked24 / sizeof kWorked24[0];

uint32_t BitsOf(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

TEST(Conversion24Test, TheReferenceFollowsTheWorkedValues) {
    for (const Worked24& w : kWorked24) {
        EXPECT_EQ(FloatToS24Reference(w.in), w.s24) << w.in;
        uint8_t packed[3];
        StoreS24(packed, w.s24);
        EXPECT_EQ(LoadS24(packed), w.s24);
        EXPECT_EQ(BitsOf(static_cast<float>(w.s24) * kFromS24Scale), BitsOf(w.out)) << w.in;
    }
}

// Every kernel and the reference at every length from 0 to 70 frames, with the host's four
// buffers at every 4-byte alignment in a cache line (left and right apart) and the packed
// buffer at every byte offset: the block's samples are the worked values in turn, left and
// right from different places in the table. The packed bytes, the floats back (bit for bit)
// and the guards around every buffer are checked.
TEST(Conversion24Test, EveryKernelGivesTheWorkedValuesAtEveryLengthAndAlignment) {
    constexpr int kMost = 70;
    PlacedBuffer inL(4 * kMost), inR(4 * kMost), packed(6 * kMost), outL(4 * kMost),
        outR(4 * kMost);
    for (const Kernels24& k : Kernels24OnThisCpu()) {
        SCOPED_TRACE(k.name);
        int failures = 0;
        std::string first;
        for (int frames = 0; frames <= kMost; ++frames) {
            for (int align = 0; align < 16; ++align) {
                const size_t floats = 4u * frames, bytes = 6u * frames;
                float* l = reinterpret_cast<float*>(inL.Place(4 * align, floats));
                float* r = reinterpret_cast<float*>(inR.Place(4 * ((align + 5) % 16), floats));
                uint8_t* p = packed.Place((align * 7) % 64, bytes);
                float* ol = reinterpret_cast<float*>(outL.Place(4 * ((align + 9) % 16), floats));
                float* orr = reinterpret_cast<float*>(outR.Place(4 * ((align + 2) % 16), floats));
                std::vector<uint8_t> want(bytes + 1);
                std::vector<uint32_t> wantL(frames + 1), wantR(frames + 1);
                for (int i = 0; i < frames; ++i) {
                    const Worked24& a = kWorked24[(i + align) % kWorked24Count];
                    const Worked24& b = kWorked24[(3 * i + 11) % kWorked24Count];
                    l[i] = a.in;
                    r[i] = b.in;
                    StoreS24(&want[6 * i], a.s24);
                    StoreS24(&want[6 * i + 3], b.s24);
                    wantL[i] = BitsOf(a.out);
                    wantR[i] = BitsOf(b.out);
                }
                k.to(l, r, p, frames);
                bool ok = memcmp(p, want.data(), bytes) == 0;
                k.from(p, ol, orr, frames);
                ok = ok && memcmp(ol, wantL.data(), floats) == 0 &&
                     memcmp(orr, wantR.data(), floats) == 0;
                ok = ok && inL.GuardsIntact() && inR.GuardsIntact() && packed.GuardsIntact() &&
                     outL.GuardsIntact() && outR.GuardsIntact();
                if (!ok && failures++ == 0) {
                    first = std::to_string(frames) + " frames at alignment " + std::to_string(align);
                }
            }
        }
        EXPECT_EQ(failures, 0) << "the first: " << first;
    }
}

// Random samples and bit patterns through every kernel against the reference, at lengths
// around each kernel's steps and in long blocks; and every one of the 2^24 values back.
TEST(Conversion24Test, EveryKernelMatchesTheReferenceEverywhere) {
    const std::vector<float> values = KernelInputs();
    std::mt19937 rng(24);
    std::vector<int> lengths;
    for (int n = 71; n <= 300; ++n) lengths.push_back(n);
    for (int n : {1000, 4096, 4096 + 7, 65536}) lengths.push_back(n);
    for (const Kernels24& k : Kernels24OnThisCpu()) {
        SCOPED_TRACE(k.name);
        int failures = 0;
        for (int frames : lengths) {
            const size_t start = rng() % (values.size() - 2 * frames);
            const float* l = &values[start];
            const float* r = &values[start + frames];
            std::vector<uint8_t> want(6 * frames), got(6 * frames);
            ConvertToS24Reference(l, r, want.data(), frames);
            k.to(l, r, got.data(), frames);
            failures += got != want;
        }
        std::vector<uint8_t> all(6 * 65536);
        std::vector<float> wl(65536), wr(65536), gl(65536), gr(65536);
        for (int32_t base = 0; base < (1 << 24); base += 2 * 65536) {
            for (int i = 0; i < 2 * 65536; ++i) StoreS24(&all[3 * i], base + i - (1 << 23));
            ConvertFromS24Reference(all.data(), wl.data(), wr.data(), 65536);
            k.from(all.data(), gl.data(), gr.data(), 65536);
            failures += gl != wl || gr != wr;
        }
        EXPECT_EQ(failures, 0);
    }
}

}  // namespace
