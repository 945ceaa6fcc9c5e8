// Audio through the module: Process with and without a DSP, through the real Quillon.ae
// and real fixture DSPs, plus white-box checks of allocation.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <array>
#include <atomic>
#include <cmath>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <vector>

#include <windows.h>

#include "abi/FixtureLog.h"
#include "abi/HostedEffect.h"
#include "abi/HostFakes.h"
#include "hostview/Module.h"
#include "dsp/DspSlot.h"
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

// The host's four buffers (left and right in, left and right out) at chosen offsets in a
// 4 KiB page, for blocks of up to `frames` frames: each in a region of its own that starts
// a page, with a second place for it one page further on, at the same offset.
class PagePlaced {
public:
    explicit PagePlaced(int frames)
        : region_((static_cast<size_t>(frames) * 4 + 3 * kPage - 1) / kPage * kPage) {
        base_ = static_cast<unsigned char*>(
            VirtualAlloc(nullptr, 4 * region_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    }
    ~PagePlaced() {
        if (base_) VirtualFree(base_, 0, MEM_RELEASE);
    }
    PagePlaced(const PagePlaced&) = delete;
    PagePlaced& operator=(const PagePlaced&) = delete;
    bool ok() const { return base_ != nullptr; }
    // Points in and out at the offsets (in L, in R, out L, out R), `page` pages on.
    void Place(const int (&offsets)[4], int page = 0) {
        float** to[4] = {&in[0], &in[1], &out[0], &out[1]};
        for (int c = 0; c < 4; ++c) {
            *to[c] = reinterpret_cast<float*>(base_ + c * region_ + page * kPage + offsets[c]);
            at[c] = offsets[c];
        }
    }
    static constexpr size_t kPage = 4096;
    float* in[2] = {};
    float* out[2] = {};
    int at[4] = {};

private:
    size_t region_;
    unsigned char* base_;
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

// The 16-bit buffer a DSP gets lies, in its 4 KiB page, at least 480 bytes from each of the
// host's four buffers either way round: a load and a store whose addresses agree in their
// low 12 bits are taken for one another until the core compares the whole addresses. Four
// buffers leave a gap of at least 1 KiB in the page, and the buffer starts on a 64-byte
// boundary near its middle. It moves only when the host's offsets change.
TEST_F(AudioTest, TheSampleBufferKeepsClearOfTheHostBuffersInTheirPage) {
    Restore(L"dsp_a.dll");
    const int frames = 512;
    HV(fx, SetBlockSize, frames);
    PagePlaced host(frames);
    ASSERT_TRUE(host.ok());
    std::vector<std::array<int, 4>> layouts = {
        {0, 0, 0, 0},          {8, 8, 8, 8},          {0, 0, 64, 64},
        {64, 64, 0, 0},        {0, 0, 2048, 2048},    {8, 24, 40, 56},
        {0, 1024, 2048, 3072}, {4088, 0, 2040, 2056}, {4, 12, 4092, 4084}};
    std::mt19937 rng(31);
    for (int i = 0; i < 24; ++i) {
        layouts.push_back({int(rng() % 1024) * 4, int(rng() % 1024) * 4, int(rng() % 1024) * 4,
                           int(rng() % 1024) * 4});
    }
    for (const auto& layout : layouts) {
        const int at[4] = {layout[0], layout[1], layout[2], layout[3]};
        SCOPED_TRACE(testing::Message() << at[0] << " " << at[1] << " " << at[2] << " " << at[3]);
        // The buffer the DSP got for a block at these offsets, `page` pages on.
        auto bufferFor = [&](int page) -> uintptr_t {
            host.Place(at, page);
            for (int i = 0; i < frames; ++i) {
                host.in[0][i] = kWorked[i % kWorkedCount].in;
                host.in[1][i] = kWorked[(i + 5) % kWorkedCount].in;
            }
            hv::ClearFixtureEvents();
            HV(fx, Process, host.in, host.out, frames);
            int wrong = 0;
            for (int i = 0; i < frames; ++i) {
                wrong += Bits(host.out[0][i]) != Bits(kWorked[i % kWorkedCount].out);
                wrong += Bits(host.out[1][i]) != Bits(kWorked[(i + 5) % kWorkedCount].out);
            }
            EXPECT_EQ(wrong, 0);
            const auto calls = hv::FixtureEventsOf(kEvSamples);
            return calls.size() == 1 ? reinterpret_cast<uintptr_t>(calls[0].samples) : 0;
        };
        const uintptr_t buffer = bufferFor(0);
        ASSERT_NE(buffer, 0u);
        EXPECT_EQ(buffer % 64, 0u);
        for (int c = 0; c < 4; ++c) {
            const int apart = static_cast<int>((buffer - at[c]) % PagePlaced::kPage);
            EXPECT_GE(std::min(apart, 4096 - apart), 480) << "host buffer " << c;
        }
        // The same offsets again, and other buffers at the same offsets: it stays.
        EXPECT_EQ(bufferFor(0), buffer);
        EXPECT_EQ(bufferFor(1), buffer);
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
        Process(b, c.frames);
        // The block's own frames come back first (a surplus is played in later blocks).
        ExpectWorked(b, c.frames);
        for (int i = 0; i < 2; ++i) Process(b, c.frames);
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

// ---- frames the DSP returns ----

// The 16-bit frame k of the test signal, the same in every run.
uint32_t SignalFrame(int64_t k) {
    const uint16_t l = static_cast<uint16_t>(k * 37 + 11), r = static_cast<uint16_t>(k * 101 - 5);
    return l | uint32_t(r) << 16;
}
float Sample(uint16_t s) {
    return static_cast<short>(s) * kFromS16Scale;
}

// What the host must hear, given what the DSP returned each block: the result limited to
// 0..2n, those frames appended to a queue of at most `capacity` frames (the oldest dropped),
// then the oldest n queued frames, or silence followed by all of them.
struct ReturnedModel {
    std::deque<uint32_t> queue;
    size_t capacity = 0;
    void Block(int n, int result, const short* covered, std::vector<float>& l,
               std::vector<float>& r) {
        const int64_t take = std::min<int64_t>(std::max(result, 0), 2 * int64_t(n));
        for (int64_t i = 0; i < take; ++i) {
            uint32_t f;
            memcpy(&f, covered + 2 * i, 4);
            queue.push_back(f);
        }
        while (queue.size() > capacity) queue.pop_front();
        l.assign(n, 0.0f);
        r.assign(n, 0.0f);
        const int q = static_cast<int>(std::min<size_t>(queue.size(), n));
        for (int i = n - q; i < n; ++i) {
            l[i] = Sample(queue.front() & 0xFFFF);
            r[i] = Sample(queue.front() >> 16);
            queue.pop_front();
        }
    }
};

// The queue's documented bound: four times the largest block, and at least 16384 frames.
size_t QueueBound(int largestBlock) {
    return std::max<size_t>(4 * size_t(largestBlock), 16384);
}

struct ReturnRun {
    const char* name;
    int mode, lookahead, hop, result;
};

class ReturnedFramesTest : public AudioTest {
protected:
    void TearDown() override {
        hv::Control().tapeResults = nullptr;
        AudioTest::TearDown();
    }
    // Runs `blocks` through dsp_a behaving as `run`, and compares every output sample, bit
    // for bit, with the model fed from the DSP's own tape. `blockSize` 0: none is set, so
    // the buffer and the queue grow with the blocks.
    // With `moving`, each block's host buffers lie at other offsets in their page than the
    // block's before, so the module's 16-bit buffer moves between blocks.
    void RunAgainstModel(const ReturnRun& run, const std::vector<int>& blocks, int blockSize,
                         bool moving = false) {
        int64_t tapeFrames = 0;
        int largest = blockSize;
        for (int n : blocks) {
            tapeFrames += 2 * int64_t(std::max(n, 0));
            largest = std::max(largest, n);
        }
        std::vector<int> results(blocks.size());
        std::vector<short> tape(2 * tapeFrames + 2);
        FixtureControl& c = hv::Control();
        c.returnMode = run.mode;
        c.lookahead = run.lookahead;
        c.hop = run.hop;
        c.samplesResult = run.result;
        c.tapeResults = results.data();
        c.tapeBlockCapacity = static_cast<int>(results.size());
        c.tapeFrames = tape.data();
        c.tapeFrameCapacity = static_cast<int>(tapeFrames);
        c.tapeBlocks = c.tapeFramesUsed = c.tapeOverflow = 0;
        Restore(L"dsp_a.dll");
        if (blockSize) HV(fx, SetBlockSize, blockSize);

        PagePlaced host(largest);
        ASSERT_TRUE(host.ok());
        std::mt19937 rng(77);
        ReturnedModel model;
        int seen = 0;  // largest block so far
        int64_t next = 0, used = 0;
        std::vector<float> wantL, wantR;
        int mismatches = 0, seenSound = 0;
        bool silentFirst = false;
        for (size_t b = 0; b < blocks.size(); ++b) {
            const int n = blocks[b];
            Block blk(std::max(n, 1));
            for (int i = 0; i < n; ++i) {
                const uint32_t f = SignalFrame(next + i);
                blk.l[i] = Sample(f & 0xFFFF);
                blk.r[i] = Sample(f >> 16);
            }
            next += std::max(n, 0);
            if (moving) {
                const int at[4] = {int(rng() % 1024) * 4, int(rng() % 1024) * 4,
                                   int(rng() % 1024) * 4, int(rng() % 1024) * 4};
                host.Place(at);
                const size_t bytes = std::max(n, 0) * sizeof(float);
                memcpy(host.in[0], blk.l.data(), bytes);
                memcpy(host.in[1], blk.r.data(), bytes);
                HV(fx, Process, host.in, host.out, n);
                memcpy(blk.ol.data(), host.out[0], bytes);
                memcpy(blk.orr.data(), host.out[1], bytes);
            } else {
                Process(blk, n);
            }
            ASSERT_EQ(c.tapeBlocks, LONG(b + 1)) << "block " << b;
            seen = std::max(seen, n);
            model.capacity = QueueBound(std::max(blockSize, seen));
            model.Block(n, results[b], tape.data() + 2 * used, wantL, wantR);
            used += std::min<int64_t>(std::max(results[b], 0), 2 * int64_t(n));
            for (int i = 0; i < n; ++i) {
                if (Bits(blk.ol[i]) != Bits(wantL[i]) || Bits(blk.orr[i]) != Bits(wantR[i])) {
                    if (mismatches++ < 5) {
                        ADD_FAILURE() << run.name << ": block " << b << " (" << n << " frames), frame "
                                      << i << ": got " << blk.ol[i] << "," << blk.orr[i]
                                      << " want " << wantL[i] << "," << wantR[i];
                    }
                }
            }
            if (n > 0 && seenSound == 0) {
                silentFirst = Bits(blk.ol[0]) == 0 && Bits(blk.orr[0]) == 0;
                ++seenSound;
            }
        }
        EXPECT_EQ(mismatches, 0) << run.name;
        EXPECT_EQ(c.tapeOverflow, 0);
        EXPECT_TRUE(HeapsValid());
        if (run.mode == kLookAhead) {
            EXPECT_TRUE(silentFirst) << "a look-ahead DSP starts with silence, not the dry input";
        }
        c.returnMode = kReturnAll;
        c.samplesResult = 0;
        c.tapeResults = nullptr;
    }
};

std::vector<int> Blocks(int n, int count) {
    return std::vector<int>(count, n);
}

// Sizes from 1 to 4096 frames, with empty blocks among them.
std::vector<int> MixedBlocks(int count, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<int> out;
    for (int i = 0; i < count; ++i) {
        const int pick = rng() % 10;
        out.push_back(pick == 0 ? 0 : pick < 4 ? 1 + rng() % 64 : 1 + rng() % 4096);
    }
    return out;
}

TEST_F(ReturnedFramesTest, EveryReturnedFrameIsPlayedInOrder) {
    const ReturnRun runs[] = {
        {"look-ahead 7680, hop 256", kLookAhead, 7680, 256, 0},
        {"look-ahead 1000, hop 1024", kLookAhead, 1000, 1024, 0},
        {"jitter n-64, n+64", kJitter, 0, 0, 0},
        {"twice the block for ever", kDoubleForever, 0, 0, 0},
    };
    for (const ReturnRun& run : runs) {
        SCOPED_TRACE(run.name);
        // Enough blocks at each size to pass the look-ahead and to fill the queue's bound.
        for (int n : {64, 512, 4096}) {
            SCOPED_TRACE(n);
            RunAgainstModel(run, Blocks(n, std::max(24, 40000 / n)), n);
        }
        SCOPED_TRACE("mixed sizes");
        RunAgainstModel(run, MixedBlocks(160, 99), 4096);
        RunAgainstModel(run, MixedBlocks(160, 7), 0);  // the queue grows with the blocks
    }
}

// The 16-bit buffer moves when the host's buffers lie elsewhere in their page; the frames a
// DSP holds back and those queued behind the buffer are heard in order all the same.
TEST_F(ReturnedFramesTest, HeldAndQueuedFramesSurviveTheBufferMoving) {
    const ReturnRun runs[] = {
        {"look-ahead 7680, hop 256", kLookAhead, 7680, 256, 0},
        {"jitter n-64, n+64", kJitter, 0, 0, 0},
        {"twice the block for ever", kDoubleForever, 0, 0, 0},
    };
    for (const ReturnRun& run : runs) {
        SCOPED_TRACE(run.name);
        RunAgainstModel(run, Blocks(512, 80), 512, true);
        RunAgainstModel(run, MixedBlocks(160, 3), 4096, true);
    }
}

TEST_F(ReturnedFramesTest, ResultsOutsideZeroToTwiceTheBlockAreLimited) {
    for (int result : {-1, -100000, INT_MIN, INT_MAX, 100000, 1, 3}) {
        SCOPED_TRACE(result);
        const ReturnRun run = {"fixed result", kReturnAll, 0, 0, result};
        RunAgainstModel(run, {64, 512, 4096, 1, 8, 700}, 0);
    }
}

TEST_F(ReturnedFramesTest, ADspThatReturnsTheBlockSoundsAsBefore) {
    // The common case takes no queue: every block is the conversion of its own buffer.
    Restore(L"dsp_a.dll");
    for (int frames : {64, 512, 4096, 3}) {
        Block b(frames);
        FillWorked(b, frames);
        Process(b, frames);
        ExpectWorked(b, frames);
    }
}

// Frames a DSP returned beyond its blocks are never played through another DSP, nor
// through the same one loaded afresh.
TEST_F(ReturnedFramesTest, QueuedFramesGoWhenTheSlotChanges) {
    const char* const changes[] = {"SetState with the same DSP", "SetState with another DSP",
                                   "SetState without a DSP, then with it", "Close, then SetState",
                                   "another effect's SetState, which leaves this one's alone"};
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(changes[k]);
        Restore(L"dsp_a.dll");
        hv::Control().returnMode = kDoubleForever;
        Block b(256);
        FillWorked(b, 256);
        for (int i = 0; i < 3; ++i) Process(b, 256);  // 768 frames held back
        hv::Control().returnMode = kReturnAll;
        if (k == 1) {
            Restore(L"dsp_b.dll");  // passes audio through too
        } else if (k == 2) {
            hv::Restore(fx, L"");
        } else if (k == 3) {
            HV(fx, Close);
        } else if (k == 4) {
            AudioEffect* other = NewEffect();
            hv::Restore(other, hv::BesideExe(L"dsp_a.dll"));
            hv::Restore(other, L"");
            HV(other, Close);
            HV(other, Release);
        }
        if (k == 0 || k == 2 || k == 3) Restore(L"dsp_a.dll");
        FillWorked(b, 256);
        Process(b, 256);
        if (k < 4) {
            ExpectWorked(b, 256);
            continue;
        }
        // Still this effect's own DSP: the oldest frames it returned beyond its blocks come
        // first, the block again with its channels swapped.
        for (int i = 0; i < 256; ++i) {
            ASSERT_EQ(Bits(b.ol[i]), Bits(kWorked[(i + 5) % kWorkedCount].out)) << i;
            ASSERT_EQ(Bits(b.orr[i]), Bits(kWorked[i % kWorkedCount].out)) << i;
        }
    }
}

// ---- the float state a DSP leaves ----

// The x87 tag word: FFFF when the register stack is empty.
uint16_t X87TagWord() {
    uint16_t env[14];
    __asm__ __volatile__("fnstenv %0\n\tfldenv %0" : "=m"(env));
    return env[4];
}

TEST_F(AudioTest, TheX87StackIsEmptyAfterEveryDspCall) {
    ASSERT_EQ(X87TagWord(), 0xFFFF);
    hv::Control().spoilFloatState = 1;  // every entry leaves MMX in use
    Restore(L"dsp_a.dll");              // the initialise entry
    EXPECT_EQ(X87TagWord(), 0xFFFF) << "after SetState";
    Block b(64);
    FillWorked(b, 64);
    Process(b, 64);
    EXPECT_EQ(X87TagWord(), 0xFFFF) << "after Process";
    ui.ForgetControls();
    HV(fx, CreateEditor, reinterpret_cast<void*>(0x10));
    HV(ui.buttons.at(1)->listener, OnClick, ui.buttons.at(1)->id);  // Config
    EXPECT_EQ(X87TagWord(), 0xFFFF) << "after Config";
    HV(fx, DestroyEditor);
    ui.watch.ReleaseAll();
    hv::Restore(fx, L"");  // the quit entry and the library's shut-down
    EXPECT_EQ(X87TagWord(), 0xFFFF) << "after unloading";
    // And x87 arithmetic works: a full stack would give NaN.
    volatile double x = 1.5;
    double y;
    __asm__ __volatile__("fldl %1\n\tfaddl %1\n\tfstpl %0" : "=m"(y) : "m"(x));
    EXPECT_EQ(y, 3.0);
}

// ---- flags the host left set ----

// What ordinary host code leaves behind: sqrt(-1) sets the x87 invalid flag, masked.
void LeaveStaleX87Invalid() {
    __asm__ __volatile__("fld1\n\tfchs\n\tfsqrt\n\tfstp %%st(0)" ::: "st");
}
uint16_t X87StatusWord() {
    uint16_t sw;
    __asm__ __volatile__("fnstsw %0" : "=a"(sw));
    return sw;
}

// After a DSP call: the host's control word, an empty stack, nothing pending.
void ExpectHostX87Back(uint16_t controlWord, const char* after) {
    uint16_t cw;
    __asm__ __volatile__("fnstcw %0" : "=m"(cw));
    EXPECT_EQ(cw, controlWord) << after;
    EXPECT_EQ(X87TagWord(), 0xFFFF) << after;
    EXPECT_EQ(X87StatusWord() & ~cw & 0x3F, 0) << "an exception pending " << after;
}

// A DSP whose entries unmask every exception and then compute (x87, MMX, SSE), as DSPs
// built with Delphi do, raises nothing itself: the flags the host's own masked arithmetic
// left set must not make it trap, in DllMain, the initialise, sample and configure entries.
TEST_F(AudioTest, FlagsTheHostLeftSetDoNotTrapADspThatUnmasksExceptions) {
    hv::Control().transform[1] = kNegate;  // dry audio would show
    hv::Control().unmaskAndCompute = 1;
    const FloatState host = ReadFloatState();
    ASSERT_EQ(host.x87 & 0x3F, 0x3F) << "the test host masks every x87 exception";
    hv::ClearFixtureEvents();

    LeaveStaleX87Invalid();
    ASSERT_NE(X87StatusWord() & 1, 0);
    hv::Restore(fx, hv::BesideExe(L"dsp_a.dll"));  // DllMain, the getters, initialise
    ExpectHostX87Back(host.x87, "after SetState");
    ASSERT_EQ(Name(fx), "Fixture A");
    ASSERT_EQ(hv::FixtureEventsOf(kEvInitialise).size(), 1u);
    hv::ClearFixtureEvents();

    const int frames = 64;
    auto expectNegated = [&](const Block& b, int block) {
        for (int i = 0; i < frames; ++i) {
            for (int c = 0; c < 2; ++c) {
                const short s = FloatToS16Reference(c ? b.r[i] : b.l[i]);
                const short negated = s == -32768 ? 32767 : static_cast<short>(-s);
                const float got = c ? b.orr[i] : b.ol[i];
                ASSERT_EQ(Bits(got), Bits(negated * kFromS16Scale))
                    << "block " << block << " channel " << c << " frame " << i;
            }
        }
    };
    // Block after block, with an x87 flag and an SSE sticky flag (invalid) set by the host.
    const unsigned hostMxcsr = host.mxcsr | 0x01;
    for (int block = 0; block < 8; ++block) {
        Block b(frames);
        FillWorked(b, frames);
        LeaveStaleX87Invalid();
        _mm_setcsr(hostMxcsr);
        Process(b, frames);
        const unsigned mxcsrAfter = _mm_getcsr();
        _mm_setcsr(host.mxcsr);
        EXPECT_EQ(mxcsrAfter, hostMxcsr) << "block " << block;
        ExpectHostX87Back(host.x87, "after Process");
        expectNegated(b, block);
    }
    EXPECT_EQ(hv::FixtureEventsOf(kEvSamples).size(), 8u);
    hv::ClearFixtureEvents();

    ui.ForgetControls();
    HV(fx, CreateEditor, reinterpret_cast<void*>(0x10));
    LeaveStaleX87Invalid();
    HV(ui.buttons.at(1)->listener, OnClick, ui.buttons.at(1)->id);  // Config
    ExpectHostX87Back(host.x87, "after Config");
    HV(fx, DestroyEditor);
    ui.watch.ReleaseAll();
    EXPECT_EQ(hv::FixtureEventsOf(kEvConfigure).size(), 1u);
    EXPECT_EQ(Name(fx), "Fixture A") << "the DSP was stopped";
    Block b(frames);
    FillWorked(b, frames);
    LeaveStaleX87Invalid();
    Process(b, frames);
    expectNegated(b, 8);
    EXPECT_EQ(_mm_getcsr(), host.mxcsr);
}

// ---- no system error boxes while a DSP's library is loaded or freed ----

TEST_F(AudioTest, LibrariesLoadAndFreeWithCriticalErrorBoxesOff) {
    for (DWORD hostMode : {DWORD(0), DWORD(SEM_NOGPFAULTERRORBOX)}) {
        SCOPED_TRACE(hostMode);
        DWORD saved = 0;
        ASSERT_TRUE(SetThreadErrorMode(hostMode, &saved));
        hv::ClearFixtureEvents();
        hv::Restore(fx, hv::BesideExe(L"dsp_a.dll"));
        EXPECT_EQ(GetThreadErrorMode(), hostMode) << "the host's mode after the load";
        hv::Restore(fx, L"");
        EXPECT_EQ(GetThreadErrorMode(), hostMode) << "the host's mode after the free";
        hv::Restore(fx, hv::BesideExe(L"dsp_no_export.dll"));  // loaded, then freed at once
        EXPECT_EQ(GetThreadErrorMode(), hostMode);
        SetThreadErrorMode(saved, nullptr);
        const auto attach = hv::FixtureEventsOf(kEvAttach), detach = hv::FixtureEventsOf(kEvDetach);
        ASSERT_EQ(attach.size(), 2u);
        ASSERT_EQ(detach.size(), 2u);
        for (const FixtureEvent& e : attach) {
            EXPECT_EQ(e.errorMode, hostMode | SEM_FAILCRITICALERRORS) << "library " << e.library;
        }
        for (const FixtureEvent& e : detach) {
            EXPECT_EQ(e.errorMode, hostMode | SEM_FAILCRITICALERRORS) << "library " << e.library;
        }
    }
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
        ASSERT_NE(effect->slot().module, nullptr);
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

// Blocks whose buffers lie elsewhere in their page move the 16-bit buffer, within its
// allocation: nothing is allocated, and it stays on a cache line.
TEST_F(LinkedAudioTest, MovingTheBufferAllocatesNothing) {
    HV(view, SetBlockSize, 1024);
    PagePlaced host(1024);
    ASSERT_TRUE(host.ok());
    const int layouts[][4] = {{0, 0, 0, 0},
                              {8, 24, 40, 56},
                              {0, 1024, 2048, 3072},
                              {4088, 0, 2040, 2056},
                              {64, 64, 0, 0}};
    std::vector<const short*> buffers;
    buffers.reserve(64);
    hv::ClearFixtureEvents();
    const long before = gAllocations;
    for (int round = 0; round < 3; ++round) {
        for (const auto& at : layouts) {
            host.Place(at);
            for (int frames : {1024, 100, 1}) HV(view, Process, host.in, host.out, frames);
            buffers.push_back(effect->samples());
        }
    }
    const long after = gAllocations;
    EXPECT_EQ(after - before, 0);
    for (const short* b : buffers) EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 64, 0u);
    // Each layout has its own place, the same every round.
    const size_t n = sizeof layouts / sizeof layouts[0];
    for (size_t i = n; i < buffers.size(); ++i) EXPECT_EQ(buffers[i], buffers[i % n]) << i;
    EXPECT_NE(buffers[0], buffers[2]);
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

}  // namespace
