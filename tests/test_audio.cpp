// Audio through the module: Process with and without a DSP, through the real Quillon.ae
// and real fixture DSPs, plus white-box checks of allocation and the conversion kernels.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <vector>

#include "abi/FixtureLog.h"
#include "abi/HostedEffect.h"
#include "abi/HostFakes.h"
#include "hostview/Module.h"
#include "effect/DspSlot.h"
#include "effect/QuillonPlugin.h"
#include "effect/SampleConvert.h"

// ---- allocation counter for the white-box tests: the module's code is linked in ----

namespace {
std::atomic<long> gAllocations{0};
std::atomic<bool> gFailAllocations{false};
}  // namespace

// Every form of the global allocation functions, so the count sees all of them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The module allocates only with the nothrow forms, and only those are made to fail.
namespace {
void* CountedAlloc(size_t size, bool mayFail) {
    ++gAllocations;
    if (mayFail && gFailAllocations) return nullptr;
    return malloc(size ? size : 1);
}
}  // namespace
void* operator new(size_t size) {
    return CountedAlloc(size, false);
}
void* operator new[](size_t size) {
    return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return CountedAlloc(size, true);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return CountedAlloc(size, true);
}
void operator delete(void* p) noexcept {
    free(p);
}
void operator delete[](void* p) noexcept {
    free(p);
}
void operator delete(void* p, size_t) noexcept {
    free(p);
}
void operator delete[](void* p, size_t) noexcept {
    free(p);
}
#pragma GCC diagnostic pop

extern "C" RAudioEffect** __stdcall GetEffect(RAudioEffect** location);

namespace {

using hv::AudioEffect;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

uint32_t Bits(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}
float FromBits(uint32_t b) {
    float f;
    memcpy(&f, &b, 4);
    return f;
}

// A stereo block the host owns.
struct Block {
    explicit Block(int frames) : l(frames), r(frames), ol(frames, -7.0f), orr(frames, -7.0f) {}
    std::vector<float> l, r, ol, orr;
    float* in[2];
    float* out[2];
    float** In() {
        in[0] = l.data();
        in[1] = r.data();
        return in;
    }
    float** Out() {
        out[0] = ol.data();
        out[1] = orr.data();
        return out;
    }
};

// One effect of the real Quillon.ae, initialised by the fakes.
class AudioTest : public hv::HostedEffect {
protected:
    void Restore(const wchar_t* file) {
        hv::Restore(fx, hv::BesideExe(file));
        hv::ClearFixtureEvents();
    }
    void Process(Block& b, int frames) { HV(fx, Process, b.In(), b.Out(), frames); }
};

struct Worked {
    float in;
    float out;
};
const Worked kWorked[] = {
    {0.5f, 0.5f},
    {0.0001f, 9.1552734375e-05f},
    {-0.0001f, -9.1552734375e-05f},
    {1.0f, 0.999969482421875f},
    {-1.0f, -1.0f},
    {2.0f, 0.999969482421875f},
    {-2.0f, -1.0f},
    {1.5e-05f, 0.0f},
    {-1.5e-05f, 0.0f},
    {3.0517578125e-05f, 3.0517578125e-05f},
    {1.0e10f, 0.999969482421875f},
    {-1.0e10f, -1.0f},
    {kInf, 0.999969482421875f},
    {-kInf, -1.0f},
    {kNaN, 0.0f},
    {-kNaN, 0.0f},
    {0.999985f, 0.999969482421875f},    // 32767.5 truncates to 32767
    {-0.999985f, -0.999969482421875f},  // -32767.5 truncates to -32767
};
constexpr int kWorkedCount = sizeof kWorked / sizeof kWorked[0];

// Fills a block with the worked inputs (left) and their negatives (right), repeated.
void FillWorked(Block& b, int frames) {
    for (int i = 0; i < frames; ++i) {
        b.l[i] = kWorked[i % kWorkedCount].in;
        b.r[i] = kWorked[(i + 5) % kWorkedCount].in;
    }
}

void ExpectWorked(const Block& b, int frames) {
    for (int i = 0; i < frames; ++i) {
        EXPECT_EQ(Bits(b.ol[i]), Bits(kWorked[i % kWorkedCount].out))
            << "left " << i << " in " << b.l[i] << " out " << b.ol[i];
        EXPECT_EQ(Bits(b.orr[i]), Bits(kWorked[(i + 5) % kWorkedCount].out))
            << "right " << i << " in " << b.r[i] << " out " << b.orr[i];
    }
}

TEST_F(AudioTest, WorkedValuesThroughAPassThroughDsp) {
    Restore(L"dsp_a.dll");
    // Lengths around the kernels' 8-frame steps and their scalar tails.
    for (int frames : {1, 7, 8, 9, 18, 64, 513}) {
        Block b(frames);
        FillWorked(b, frames);
        Process(b, frames);
        ExpectWorked(b, frames);
    }
}

TEST_F(AudioTest, WithoutADspTheBlockIsCopiedBitForBit) {
    const uint32_t patterns[] = {0x7fc00001u,  0xffc12345u, 0x7f800001u /* signalling */,
                                 Bits(kInf),   Bits(-kInf), Bits(2.5f),
                                 Bits(-1e30f), 0x80000000u, 0x00000001u /* denormal */};
    const int frames = 37;
    Block b(frames);
    for (int i = 0; i < frames; ++i) {
        b.l[i] = FromBits(patterns[i % 9]);
        b.r[i] = FromBits(patterns[(i + 4) % 9]);
    }
    Process(b, frames);
    EXPECT_EQ(0, memcmp(b.l.data(), b.ol.data(), frames * 4));
    EXPECT_EQ(0, memcmp(b.r.data(), b.orr.data(), frames * 4));
    // Nothing written for 0 or fewer frames.
    Block c(4);
    for (int frames0 : {0, -1, -100}) {
        Process(c, frames0);
        EXPECT_EQ(c.ol[0], -7.0f);
    }
}

TEST_F(AudioTest, SampleEntryGetsRecordBufferFramesBitsChannelsRate) {
    Restore(L"dsp_a.dll");
    Block b(64);
    // Before any buffer was needed: null buffer for empty blocks, still called once each.
    Process(b, 0);
    Process(b, -5);
    EXPECT_EQ(b.ol[0], -7.0f) << "empty blocks write nothing";
    HV(fx, SetSampleRate, 48000.7f);
    Process(b, 64);
    HV(fx, SetBlockSize, 4096);
    Process(b, 0);
    const auto calls = hv::FixtureEventsOf(kEvSamples);
    ASSERT_EQ(calls.size(), 4u);
    struct {
        int frames, rate;
        bool nullBuffer;
    } want[] = {{0, 44100, true}, {-5, 44100, true}, {64, 48000, false}, {0, 48000, false}};
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].frames, want[i].frames);
        EXPECT_EQ(calls[i].bits, 16);
        EXPECT_EQ(calls[i].channels, 2);
        EXPECT_EQ(calls[i].rate, want[i].rate);
        EXPECT_EQ(calls[i].samples == nullptr, want[i].nullBuffer);
        EXPECT_NE(calls[i].module, nullptr);
    }
}

TEST_F(AudioTest, TheDspSeesInterleavedTruncatedSamplesAndItsResultComesBack) {
    Restore(L"dsp_a.dll");
    hv::Control().transform[1] = kHalve;
    Block b(4);
    b.l = {0.5f, -0.25f, 0.0001f, -1.0f};
    b.r = {1.0f, 0.75f, -0.0001f, 0.1f};
    Process(b, 4);
    const auto calls = hv::FixtureEventsOf(kEvSamples);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(std::vector<short>(calls[0].first, calls[0].first + 4),
              std::vector<short>({16384, 32767, -8192, 24576}));
    // Halved by the DSP, then exactly back.
    const std::vector<float> wantL = {0.25f, -0.125f, 1 * kFromS16Scale, -0.5f};
    const std::vector<float> wantR = {16383 * kFromS16Scale, 12288 * kFromS16Scale,
                                      -2 * kFromS16Scale, 1638 * kFromS16Scale};
    EXPECT_EQ(b.ol, wantL);
    EXPECT_EQ(b.orr, wantR);
}

TEST_F(AudioTest, InPlaceProcessingInBothBranches) {
    for (bool withDsp : {false, true}) {
        SCOPED_TRACE(withDsp);
        if (withDsp) Restore(L"dsp_a.dll");
        const int frames = 45;
        std::vector<float> l(frames), r(frames);
        Block ref(frames);
        FillWorked(ref, frames);
        l = ref.l;
        r = ref.r;
        float* io[2] = {l.data(), r.data()};
        HV(fx, Process, io, io, frames);
        if (withDsp) {
            for (int i = 0; i < frames; ++i) {
                EXPECT_EQ(Bits(l[i]), Bits(kWorked[i % kWorkedCount].out)) << i;
                EXPECT_EQ(Bits(r[i]), Bits(kWorked[(i + 5) % kWorkedCount].out)) << i;
            }
        } else {
            EXPECT_EQ(0, memcmp(l.data(), ref.l.data(), frames * 4));
            EXPECT_EQ(0, memcmp(r.data(), ref.r.data(), frames * 4));
        }
    }
}

struct FloatState {
    unsigned mxcsr;
    unsigned short x87;
};
FloatState ReadFloatState() {
    FloatState s;
    s.mxcsr = _mm_getcsr();
    __asm__ __volatile__("fnstcw %0" : "=m"(s.x87));
    return s;
}

TEST_F(AudioTest, FloatStateADspLeavesChangesNoSampleAndDoesNotLeak) {
    const int frames = 100;
    Block ref(frames);
    FillWorked(ref, frames);
    Restore(L"dsp_a.dll");
    for (int spoil : {1, 2}) {
        SCOPED_TRACE(spoil);
        hv::Control().spoilFloatState = spoil;
        const FloatState before = ReadFloatState();
        for (int round = 0; round < 3; ++round) {  // later blocks follow a spoiled one
            Block b(frames);
            FillWorked(b, frames);
            Process(b, frames);
            ExpectWorked(b, frames);
        }
        const FloatState after = ReadFloatState();
        EXPECT_EQ(after.mxcsr & ~0x3Fu, before.mxcsr & ~0x3Fu) << "host MXCSR changed";
        EXPECT_EQ(after.x87, before.x87) << "host x87 control word changed";
        // An initialise entry that spoils the state does not leak either.
        Restore(L"dsp_a.dll");
        EXPECT_EQ(ReadFloatState().x87, before.x87);
        EXPECT_EQ(ReadFloatState().mxcsr & ~0x3Fu, before.mxcsr & ~0x3Fu);
    }
}

TEST_F(AudioTest, HostWithUnmaskedExceptionsSurvivesNaNAndInfinity) {
    Restore(L"dsp_a.dll");
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(saved & ~0x1F80u);  // every SSE exception unmasked on the audio thread
    Block b(kWorkedCount);
    FillWorked(b, kWorkedCount);
    Process(b, kWorkedCount);
    _mm_setcsr(saved);
    ExpectWorked(b, kWorkedCount);
}

TEST_F(AudioTest, EntriesReplacedDuringInitialiseAreUsed) {
    hv::Control().replaceEntry = 1;
    Restore(L"dsp_a.dll");
    Block b(8);
    Process(b, 8);
    Process(b, 8);
    EXPECT_EQ(hv::FixtureEventsOf(kEvSamples).size(), 0u);
    EXPECT_EQ(hv::FixtureEventsOf(kEvSamples2).size(), 2u);
}

bool HeapsValid() {
    HANDLE heaps[64];
    const DWORD n = GetProcessHeaps(64, heaps);
    for (DWORD i = 0; i < n && i < 64; ++i) {
        if (!HeapValidate(heaps[i], 0, nullptr)) return false;
    }
    return true;
}

TEST_F(AudioTest, RoomForDspsThatWriteTwiceOrReadAFixed576Frames) {
    Restore(L"dsp_a.dll");
    struct Case {
        int writeDouble, readFixed, blockSize, frames;
    } cases[] = {{1, 0, 64, 64},   {1, 0, 4096, 4096}, {1, 0, 0, 700},
                 {0, 576, 64, 64}, {0, 576, 0, 1},     {1, 576, 0, 576}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.writeDouble << " " << c.readFixed << " " << c.frames);
        HV(fx, Close);
        Restore(L"dsp_a.dll");
        hv::Control().writeDouble = c.writeDouble;
        hv::Control().readFixed = c.readFixed;
        if (c.blockSize) HV(fx, SetBlockSize, c.blockSize);
        Block b(c.frames);
        FillWorked(b, c.frames);
        for (int i = 0; i < 3; ++i) Process(b, c.frames);
        // Exactly the block's frames come back.
        ExpectWorked(b, c.frames);
        EXPECT_TRUE(HeapsValid());
        hv::Control().writeDouble = 0;
        hv::Control().readFixed = 0;
    }
}

TEST_F(AudioTest, EverySlotWorksFromAMisalignedStack) {
    Restore(L"dsp_a.dll");
    const int frames = 67;
    for (int misalign : {4, 8, 12}) {
        SCOPED_TRACE(misalign);
        hv::ScopedMisalign m(misalign);
        HV(fx, SetSampleRate, 44100.0f);
        HV(fx, SetBlockSize, 2048);
        Block b(frames);
        FillWorked(b, frames);
        HV(fx, Process, b.In(), b.Out(), frames);
        ExpectWorked(b, frames);
        hv::String* name = nullptr;
        HV(fx, GetName, &name);
        EXPECT_EQ(hv::Text(name), "Fixture A");
        HV(name, Release);
        void* state = nullptr;
        EXPECT_EQ(HV(fx, GetState, &state), 1040);
        HV(fx, SetState, static_cast<const void*>(state), 1040);
        int32_t w = 0, h = 0;
        HV(fx, GetEditorSize, &w, &h);
        EXPECT_EQ(HV(fx, SupportsChannels, 2, 2), 1);
        EXPECT_EQ(HV(fx, GetUniqueID), 4466);
        HV(fx, CreateEditor, reinterpret_cast<void*>(0x1234));
        HV(fx, DestroyEditor);
        ui.watch.ReleaseAll();
    }
    AudioEffect* other = module.NewEffect();
    {
        hv::ScopedMisalign m(4);
        EXPECT_EQ(HV(other, Init, 0, 9980, static_cast<hv::PluginHost*>(&host)), 1);
        HV(other, Close);
        EXPECT_EQ(HV(other, Release), 0);
    }
    Restore(L"dsp_a.dll");
}

// ---- white-box: the module's code linked into this program ----

class LinkedAudioTest : public testing::Test {
protected:
    void SetUp() override {
        hv::ResetFixtureControl();
        RAudioEffect* made = nullptr;
        GetEffect(&made);
        effect = static_cast<QuillonPlugin*>(made);
        view = reinterpret_cast<AudioEffect*>(made);
        ASSERT_EQ(HV(view, Init, 0, 9980, static_cast<hv::PluginHost*>(&host)), 1);
        hv::Restore(view, hv::BesideExe(L"dsp_a.dll"));
        ASSERT_NE(gDspSlot.module, nullptr);
    }
    void TearDown() override {
        gFailAllocations = false;
        HV(view, Close);
        EXPECT_EQ(HV(view, Release), 0);
    }
    hv::CallLog log;
    hv::FakeHostUI ui{&log};
    hv::FakeHost host{&log, &ui};
    QuillonPlugin* effect = nullptr;
    AudioEffect* view = nullptr;
};

TEST_F(LinkedAudioTest, NoAllocationOnceTheBufferIsLargeEnough) {
    HV(view, SetBlockSize, 1024);
    Block b(1024);
    FillWorked(b, 1024);
    Block big(3000);
    hv::ClearFixtureEvents();
    const long before = gAllocations;
    for (int frames : {1024, 512, 1, 0, -3, 1000, 1024}) {
        for (int i = 0; i < 50; ++i) HV(view, Process, b.In(), b.Out(), frames);
    }
    const long afterShort = gAllocations;
    // A longer block grows once, then never again.
    HV(view, Process, big.In(), big.Out(), 3000);
    const long afterGrow = gAllocations;
    for (int i = 0; i < 50; ++i) HV(view, Process, big.In(), big.Out(), 3000);
    const long afterLong = gAllocations;
    // Expectations only now: a gtest assertion may allocate itself.
    EXPECT_EQ(afterShort - before, 0);
    EXPECT_EQ(afterGrow - afterShort, 1);
    EXPECT_EQ(afterLong - afterGrow, 0);
    EXPECT_EQ(effect->capacity(), 3000);
}

TEST_F(LinkedAudioTest, ABlockWhoseBufferCannotBeHadPassesThrough) {
    HV(view, SetBlockSize, 64);
    hv::ClearFixtureEvents();
    gFailAllocations = true;
    Block b(200);
    FillWorked(b, 200);
    HV(view, Process, b.In(), b.Out(), 200);
    gFailAllocations = false;
    EXPECT_EQ(0, memcmp(b.l.data(), b.ol.data(), 200 * 4));
    EXPECT_EQ(0, memcmp(b.r.data(), b.orr.data(), 200 * 4));
    EXPECT_TRUE(hv::FixtureEventsOf(kEvSamples).empty());
    EXPECT_EQ(effect->capacity(), 0);
    EXPECT_EQ(effect->samples(), nullptr);
    // The next block has its buffer again.
    HV(view, Process, b.In(), b.Out(), 200);
    ExpectWorked(b, 200);
    EXPECT_EQ(effect->capacity(), 200);
}

TEST(ConversionTest, KernelsMatchTheReferenceEverywhere) {
    std::vector<float> values;
    for (int s = -32769; s <= 32768; ++s) {
        const float x = s * kFromS16Scale;
        values.insert(values.end(), {x, std::nextafter(x, 2.0f), std::nextafter(x, -2.0f)});
    }
    values.insert(values.end(), {kInf, -kInf, kNaN, -kNaN, 1e-45f, -1e-45f, 0.0f, -0.0f, 3.4e38f,
                                 -3.4e38f, FromBits(0x7f800001u)});
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> dist(-1.5f, 1.5f);
    for (int i = 0; i < 100000; ++i) values.push_back(dist(rng));
    const int frames = static_cast<int>(values.size() / 2);
    const float* l = values.data();
    const float* r = values.data() + frames;
    std::vector<short> fast(2 * frames), ref(2 * frames);
    ConvertToS16(l, r, fast.data(), frames);
    ConvertToS16Reference(l, r, ref.data(), frames);
    EXPECT_EQ(fast, ref);

    std::vector<short> all(65536);
    for (int i = 0; i < 65536; ++i) all[i] = static_cast<short>(i - 32768);
    std::vector<float> fl(32768), fr(32768), rl(32768), rr(32768);
    ConvertFromS16(all.data(), fl.data(), fr.data(), 32768);
    ConvertFromS16Reference(all.data(), rl.data(), rr.data(), 32768);
    EXPECT_EQ(fl, rl);
    EXPECT_EQ(fr, rr);
    EXPECT_EQ(fl[0], -1.0f);
    EXPECT_EQ(fr[32767], 0.999969482421875f);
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
