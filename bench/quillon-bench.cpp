// quillon-bench: the cost of Process in the real Quillon.ae, per frame, against the limit
// (a memcpy of the same host-side bytes), for each conversion kernel this CPU has, with the
// host's buffers at 64, 32, 16 and 8 bytes mod 64. Prints its figures, and the worst and
// the best placement of each ratio; then the same with the host's buffers at chosen offsets
// in a 4 KiB page, blocks as a host at real time paces them, and what a block costs the
// host's own code after it. Last, an idle DSP in a process of its own against the same in
// this one and against the floor of the handoff between the two processes. Asserts nothing.
//
// The module chooses its kernel once per process, so the benchmark runs itself once per
// kernel with QUILLON_KERNEL set, and each run reads the module's choice from the debug
// string it gives when it chooses. It runs itself once more for the DSP in a process of its
// own (--own-process), with the module's default kernel, and that run starts it yet again
// as the second process of the floor (--floor-server).
#include <windows.h>
#include <x86intrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "abi/CompanionProcesses.h"
#include "abi/HostFakes.h"
#include "abi/HostPeriod.h"
#include "base/DspHeader.h"
#include "base/FloatState.h"
#include "base/GuardedCall.h"
#include "base/SlotGate.h"
#include "bridge/CompanionLayout.h"
#include "bridge/Handoff.h"
#include "pacing/BlockPacer.h"
#include "pacing/Clock.h"
#include "pacing/Sleeper.h"
#include "pacing/SpinSlots.h"
#include "effect/SampleConvert.h"
#include "hostview/KernelName.h"
#include "hostview/Module.h"
#include "winamp/WinampWindow.h"

void ScalarRoundTrip(const float* left, const float* right, short* buffer, float* outLeft,
                     float* outRight, int32_t frames);

namespace hv {
void ReportFault(const char* what, int32_t value) {
    fprintf(stderr, "quillon-bench: %s (%d)\n", what, static_cast<int>(value));
}
}  // namespace hv

namespace {

double Now() {
    static LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return double(t.QuadPart) / double(freq.QuadPart);
}

// Best of 25 timed runs of `run`, each over about 4 million frames (and at least 2000
// calls), in ns per frame. A fixed amount of work: a faster machine only finishes sooner.
template <class F>
double NsPerFrame(int frames, F run) {
    const int reps = std::max(2000, (1 << 22) / frames);
    double best = 1e30;
    for (int trial = 0; trial < 25; ++trial) {
        const double t0 = Now();
        for (int i = 0; i < reps; ++i) run();
        const double t = (Now() - t0) / (double(reps) * frames) * 1e9;
        if (t < best) best = t;
    }
    return best;
}

// One timed run of `run` over about 2^17 frames (at least 16 calls), after one call that
// warms up, in ns per frame. Figures compared with each other take the best of many such
// runs, taken in turn, so that each sees the same quiet and busy moments of a shared machine.
template <class F>
double OneRun(int frames, const F& run) {
    const int reps = std::max(16, (1 << 17) / frames);
    run();
    const double t0 = Now();
    for (int i = 0; i < reps; ++i) run();
    return (Now() - t0) / (double(reps) * frames) * 1e9;
}

constexpr int kRounds = 100;

// Where the host's buffers lie: the byte offset from a 64-byte boundary of each input and
// each output (0: 64-byte aligned, printed as 64).
struct Placement {
    int inL, inR, outL, outR;
};

// The four alignments, with inputs and outputs at the same and at different ones, then left
// and right at different ones (an allocator that aligns to 8 or 16 bytes gives any of these).
std::vector<Placement> Placements() {
    const int offsets[] = {0, 32, 16, 8};
    std::vector<Placement> out;
    for (int in : offsets) {
        for (int o : offsets) out.push_back({in, in, o, o});
    }
    for (int r : {32, 16, 8}) out.push_back({0, r, 0, r});
    out.push_back({16, 8, 16, 8});
    return out;
}

std::string Label(const Placement& p) {
    auto a = [](int offset) { return std::to_string(offset == 0 ? 64 : offset); };
    if (p.inL == p.inR && p.outL == p.outR) return "in " + a(p.inL) + " out " + a(p.outL);
    return "in " + a(p.inL) + "/" + a(p.inR) + " out " + a(p.outL) + "/" + a(p.outR);
}

constexpr int kMaxFrames = 4096;
// Each buffer has a region of its own in one page-aligned block. Regions are 64-byte
// multiples, and 320 bytes longer than a buffer, so that no two buffers lie at the same
// place in a 4 KiB page (where loads would wait on stores to another buffer).
constexpr size_t kRegionBytes = kMaxFrames * sizeof(float) + 5 * 64;
enum Region { kInL, kInR, kOutL, kOutR, kSamples, kRegions };

class Arena {
public:
    Arena() {
        base_ = static_cast<unsigned char*>(VirtualAlloc(
            nullptr, kRegions * kRegionBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    }
    ~Arena() {
        if (base_) VirtualFree(base_, 0, MEM_RELEASE);
    }
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    bool ok() const { return base_ != nullptr; }
    template <class T>
    T* At(Region region, int offset) {
        return reinterpret_cast<T*>(base_ + region * kRegionBytes + offset);
    }

private:
    unsigned char* base_;
};

struct Figures {
    double dsp, noDsp, copy, kernels;
    // The same DSP handed 24-bit samples, and the 24-bit kernels alone.
    double dsp24, kernels24;
};

// ---- the host's buffers by their offsets in a 4 KiB page ----

// Host layouts by the page offsets of the left and right input and output: buffers a
// heap or a host's own arrays may give, the module's 16-bit buffer chosen around them.
struct PageLayout {
    const char* name;
    int inL, inR, outL, outR;
};
const PageLayout kPageLayouts[] = {
    {"all four at one offset", 0, 0, 0, 0},
    {"all four at one offset, 8 past a line", 8, 8, 8, 8},
    {"outputs a line past the inputs", 0, 0, 64, 64},
    {"outputs half a page past the inputs", 0, 0, 2048, 2048},
    {"heap blocks in a row (16 bytes apart)", 8, 24, 40, 56},
    {"a quarter page apart", 0, 1024, 2048, 3072},
    {"inputs a line past the outputs", 64, 64, 0, 0},
};

// Buffers at any page offset: four regions of 32 KiB, each starting a page.
class PageArena {
public:
    static constexpr size_t kRegion = 32768;
    PageArena() {
        base_ = static_cast<unsigned char*>(
            VirtualAlloc(nullptr, 4 * kRegion, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    }
    ~PageArena() {
        if (base_) VirtualFree(base_, 0, MEM_RELEASE);
    }
    PageArena(const PageArena&) = delete;
    PageArena& operator=(const PageArena&) = delete;
    bool ok() const { return base_ != nullptr; }
    float* At(int region, int pageOffset) {
        return reinterpret_cast<float*>(base_ + region * kRegion + pageOffset);
    }

private:
    unsigned char* base_;
};

// ---- time by the cycle counter, for single blocks ----

uint64_t Ticks() {
    _mm_lfence();
    const uint64_t t = __rdtsc();
    _mm_lfence();
    return t;
}

// Counter ticks per ns, measured against the performance counter over 20 ms.
double TicksPerNs() {
    static const double perNs = [] {
        const double t0 = Now();
        const uint64_t c0 = Ticks();
        while (Now() - t0 < 0.02) {
        }
        return double(Ticks() - c0) / ((Now() - t0) * 1e9);
    }();
    return perNs;
}

// Scalar integer work, as a host's own code between blocks: a dependent chain the compiler
// cannot vectorise. `steps` of it take a fixed number of cycles at any clock.
volatile uint32_t gScalarSink;
void ScalarWork(uint32_t steps) {
    uint32_t x = gScalarSink | 1;
    for (uint32_t i = 0; i < steps; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
    }
    gScalarSink = x;
}

// Scalar work until `ns` have passed.
void ScalarWorkFor(double ns) {
    const uint64_t until = Ticks() + uint64_t(ns * TicksPerNs());
    while (Ticks() < until) ScalarWork(200);
}

// The steps around a DSP's sample entry, each added in turn around a call of the idle
// fixture's entry, in ns a call: what a block through a DSP costs besides the kernels. The
// steps are the module's own code, linked in here.
void MeasureSteps() {
    HMODULE idle = LoadLibraryW(hv::BesideExe(L"dsp_idle.dll").c_str());
    auto getHeader = reinterpret_cast<DspGetHeaderExport>(
        reinterpret_cast<void*>(GetProcAddress(idle, kDspHeaderExport)));
    DspModule* module = getHeader ? getHeader()->getModule(0) : nullptr;
    if (!module) {
        fprintf(stderr, "quillon-bench: no idle fixture DSP\n");
        return;
    }
    SlotGate gate;
    gate.Initialise();
    WinampPlayback playback;
    short samples[4] = {};
    DspSampleEntry volatile entry = module->modifySamples;
    static volatile int sink;
    (void)sink;
    const int calls = 1 << 16;
    struct Step {
        const char* name;
        double best = 1e30;
    };
    Step steps[] = {{"the sample entry called alone"},
                    {"+ the effect's gate (a locked compare-exchange, a plain store)"},
                    {"+ the float state kept for the host (read before, restored after)"},
                    {"+ the x87 flags the host left, tested (cleared when set)"},
                    {"+ the exception frame"},
                    {"+ the played frames noted for the Winamp window"}};
    // The entry with the first `upTo` of them around it, as Process takes them.
    auto call = [&](auto upTo) {
        constexpr int n = decltype(upTo)::value;
        int result = 0;
        auto enter = [&] {
            if constexpr (n >= 4) {
                GuardedCall([&] { result = entry(module, samples, 1, 16, 2, 44100); });
            } else {
                result = entry(module, samples, 1, 16, 2, 44100);
            }
        };
        SlotGate::Entry entry = SlotGate::Entry::kNested;
        if constexpr (n >= 1) entry = gate.EnterBlock();
        if constexpr (n >= 2) {
            BlockFloatState fp;
            fp.ForConversions();
            if constexpr (n >= 3) {
                fp.ForDsp();
            } else {
                fp.CallerMxcsr();
            }
            enter();
            fp.AfterDsp();
            if constexpr (n >= 5) NotePlayed(&playback, 1, 44100);
        } else {
            enter();
        }
        if constexpr (n >= 1) gate.LeaveBlock(entry);
        sink = result;
    };
    auto time = [&](auto upTo) {
        const double t0 = Now();
        for (int i = 0; i < calls; ++i) call(upTo);
        Step& step = steps[decltype(upTo)::value];
        step.best = std::min(step.best, (Now() - t0) / calls * 1e9);
    };
    for (int round = 0; round < kRounds; ++round) {
        time(std::integral_constant<int, 0>());
        time(std::integral_constant<int, 1>());
        time(std::integral_constant<int, 2>());
        time(std::integral_constant<int, 3>());
        time(std::integral_constant<int, 4>());
        time(std::integral_constant<int, 5>());
    }
    gate.Delete();
    FreeLibrary(idle);
    printf("around the DSP's sample entry, ns a call (best of %d runs of %d calls):\n", kRounds,
           calls);
    double before = 0;
    for (const Step& step : steps) {
        printf("  %-66s %6.2f  (%+.2f)\n", step.name, step.best, step.best - before);
        before = step.best;
    }

    // A host that leaves an x87 flag set pays the clear too: the flag set (sqrt of -1), then
    // tested and cleared, against the flag set alone (it stays set, masked).
    auto leaveFlag = [] {
        __asm__ __volatile__("fld1\n\tfchs\n\tfsqrt\n\tfstp %%st(0)" ::: "st");
    };
    double setAlone = 1e30, setAndCleared = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        double t0 = Now();
        for (int i = 0; i < calls; ++i) leaveFlag();
        setAlone = std::min(setAlone, (Now() - t0) / calls * 1e9);
        t0 = Now();
        for (int i = 0; i < calls; ++i) {
            leaveFlag();
            float_state::ClearStaleX87Flags();
        }
        setAndCleared = std::min(setAndCleared, (Now() - t0) / calls * 1e9);
    }
    printf("  the x87 flags tested and cleared when the host left one set: %+.2f ns a call\n",
           setAndCleared - setAlone);

    // The gate against the critical section it replaced, each alone, uncontended.
    SlotGate alone;
    alone.Initialise();
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    double gateNs = 1e30, sectionNs = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        double t0 = Now();
        for (int i = 0; i < calls; ++i) alone.LeaveBlock(alone.EnterBlock());
        gateNs = std::min(gateNs, (Now() - t0) / calls * 1e9);
        t0 = Now();
        for (int i = 0; i < calls; ++i) {
            EnterCriticalSection(&section);
            LeaveCriticalSection(&section);
        }
        sectionNs = std::min(sectionNs, (Now() - t0) / calls * 1e9);
    }
    DeleteCriticalSection(&section);
    alone.Delete();
    printf("  a block's pass of the gate alone: %.2f ns; a critical section's enter and leave: "
           "%.2f ns\n", gateNs, sectionNs);
}

// The DSP branch against the copy with the host's buffers at the page offsets of each
// layout: where the module puts its 16-bit buffer decides whether loads wait for stores to
// another buffer that agrees with them in the low 12 address bits.
void MeasurePageLayouts(hv::AudioEffect* fx) {
    PageArena arena;
    if (!arena.ok()) return;
    const int sizes[] = {512, 4096};
    constexpr int kLayouts = sizeof kPageLayouts / sizeof kPageLayouts[0];
    double dsp[2][kLayouts], copy[2][kLayouts];
    for (int s = 0; s < 2; ++s) {
        for (int n = 0; n < kLayouts; ++n) dsp[s][n] = copy[s][n] = 1e30;
    }
    for (int region = 0; region < 2; ++region) {
        float* p = arena.At(region, 0);
        for (size_t i = 0; i < PageArena::kRegion / 4; ++i)
            p[i] = 0.7f * std::sin(i * 0.01f + region);
    }
    for (int round = 0; round < kRounds; ++round) {
        for (int s = 0; s < 2; ++s) {
            const int frames = sizes[s];
            for (int n = 0; n < kLayouts; ++n) {
                const PageLayout& y = kPageLayouts[n];
                float* in[2] = {arena.At(0, y.inL), arena.At(1, y.inR)};
                float* out[2] = {arena.At(2, y.outL), arena.At(3, y.outR)};
                dsp[s][n] = std::min(
                    dsp[s][n], OneRun(frames, [&] { fx->vtbl->Process(fx, in, out, frames); }));
                copy[s][n] =
                    std::min(copy[s][n], OneRun(frames, [&] {
                                 memcpy(out[0], in[0], frames * sizeof(float));
                                 memcpy(out[1], in[1], frames * sizeof(float));
                                 __asm__ __volatile__("" : : "r"(out[0]), "r"(out[1]) : "memory");
                             }));
            }
        }
    }
    printf("the host's buffers by page offset (in L, in R, out L, out R), DSP/memcpy:\n");
    printf("  %-40s %-20s %8s %8s\n", "layout", "offsets", "512", "4096");
    for (int n = 0; n < kLayouts; ++n) {
        const PageLayout& y = kPageLayouts[n];
        char offsets[32];
        snprintf(offsets, sizeof offsets, "%d %d %d %d", y.inL, y.inR, y.outL, y.outR);
        printf("  %-40s %-20s %8.2f %8.2f\n", y.name, offsets, dsp[0][n] / copy[0][n],
               dsp[1][n] / copy[1][n]);
    }
}

// The mean of the middle half: as robust as the median to a block an interrupt caught,
// and finer than the cycle counter's step, which is 10 ns on some virtual machines.
double MiddleMean(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t from = v.size() / 4, to = v.size() - v.size() / 4;
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += v[i];
    return sum / double(to - from);
}

// The host writing its input for the next block, as plain stores, as a host that made or
// mixed it just before the call would.
void HostWritesInput(float* const* in, int frames) {
    for (int c = 0; c < 2; ++c) {
        volatile uint32_t* p = reinterpret_cast<volatile uint32_t*>(in[c]);
        for (int i = 0; i < frames; ++i) p[i] = p[i];
    }
}

// What runs in a paced block: a name and the work.
struct PacedWork {
    const char* name;
    std::function<void(int frames)> run;
};

// Blocks as a host at real time gives them: each after an idle gap of scalar work or of
// sleep, as well as back to back, with the host writing the block's input just before.
// Each block is timed alone by the cycle counter, in ns a block: the mean of the middle
// half of many, each work in turn after the same gap.
void MeasurePaced(const char* title, float* const* in, const std::vector<PacedWork>& works) {
    const int sizes[] = {64, 512, 4096};
    const struct {
        const char* name;
        double ms;
        bool sleep;
        int rounds;
    } gaps[] = {{"back to back", 0, false, 40},
                {"1 ms of scalar work", 1, false, 40},
                {"10 ms of scalar work", 10, false, 8},
                {"1 ms of sleep", 1, true, 40},
                {"10 ms of sleep", 10, true, 8}};
    constexpr int kGaps = sizeof gaps / sizeof gaps[0];
    constexpr int kBlocksPerRound = 5;
    // The counter's own cost, taken off every figure.
    std::vector<double> empty;
    for (int i = 0; i < 1000; ++i) {
        const uint64_t t0 = Ticks();
        empty.push_back(double(Ticks() - t0));
    }
    const double overhead = MiddleMean(empty);
    std::vector<std::vector<double>> ns[3][kGaps];
    for (auto& size : ns) {
        for (auto& gap : size) gap.resize(works.size());
    }
    // Rounds over every gap and length, so that a busy spell weighs on none alone.
    for (int round = 0; round < 40; ++round) {
        for (int s = 0; s < 3; ++s) {
            const int frames = sizes[s];
            for (int g = 0; g < kGaps; ++g) {
                if (round >= gaps[g].rounds) continue;
                for (size_t w = 0; w < works.size(); ++w) {
                    for (int i = 0; i < kBlocksPerRound; ++i) {
                        if (gaps[g].ms == 0) {
                            works[w].run(frames);  // the block before, just before
                        } else if (gaps[g].sleep) {
                            Sleep(static_cast<DWORD>(gaps[g].ms));
                        } else {
                            ScalarWorkFor(gaps[g].ms * 1e6);
                        }
                        HostWritesInput(in, frames);
                        const uint64_t t0 = Ticks();
                        works[w].run(frames);
                        ns[s][g][w].push_back((double(Ticks() - t0) - overhead) / TicksPerNs());
                    }
                }
            }
        }
    }
    printf("%s, ns a block (mean of the middle half), the host writing its input before each:\n",
           title);
    printf("  %-22s %-9s %10s %10s %10s\n", "gap before each block", "", "64 frames", "512 frames",
           "4096 frames");
    for (int g = 0; g < kGaps; ++g) {
        for (size_t w = 0; w < works.size(); ++w) {
            printf("  %-22s %-9s", w == 0 ? gaps[g].name : "", works[w].name);
            for (int s = 0; s < 3; ++s) printf(" %10.0f", MiddleMean(ns[s][g][w]));
            printf("\n");
        }
    }
}

// What a block costs the host's own scalar code after it: 2 ms of fixed scalar work, in
// 250 us parts, timed after a 512-frame block through the DSP and after no block, each
// after 10 ms of sleep (a core that lowered its clock for wide work has raised it again by
// then). The means of the middle half of the parts' times, with and without the block.
void MeasureHostAfterBlock(hv::AudioEffect* fx, Arena& arena) {
    float* in[2] = {arena.At<float>(kInL, 0), arena.At<float>(kInR, 0)};
    float* out[2] = {arena.At<float>(kOutL, 0), arena.At<float>(kOutR, 0)};
    constexpr int kParts = 8;
    // Steps of scalar work that take about 250 us.
    uint32_t steps = 1000;
    {
        const uint64_t t0 = Ticks();
        ScalarWork(steps);
        const double ns = double(Ticks() - t0) / TicksPerNs();
        steps = static_cast<uint32_t>(steps * 250e3 / std::max(ns, 1.0));
    }
    std::vector<double> after[2][kParts];
    for (int trial = 0; trial < 60; ++trial) {
        for (int turn = 0; turn < 2; ++turn) {
            const int withBlock = turn ^ (trial & 1);
            Sleep(10);
            HostWritesInput(in, 512);
            if (withBlock) fx->vtbl->Process(fx, in, out, 512);
            for (int part = 0; part < kParts; ++part) {
                const uint64_t t0 = Ticks();
                ScalarWork(steps);
                after[withBlock][part].push_back(double(Ticks() - t0) / TicksPerNs());
            }
        }
    }
    double without = 0, with = 0;
    printf("the host's scalar work after a 512-frame block, against after none (ns):\n ");
    for (int part = 0; part < kParts; ++part) {
        const double a = MiddleMean(after[0][part]), b = MiddleMean(after[1][part]);
        without += a;
        with += b;
        printf(" %+.0f", b - a);
    }
    printf("  (each 250 us part)\n");
    printf("  2 ms of it took %.0f ns more after the block (%+.2f %%)\n", with - without,
           (with - without) / without * 100);
}

int RunOneKernel() {
    hv::Module module;
    if (!module.Load()) {
        fprintf(stderr, "quillon-bench: cannot load Quillon.ae beside this program\n");
        return 1;
    }
    Arena arena;
    if (!arena.ok()) {
        fprintf(stderr, "quillon-bench: no memory for the buffers\n");
        return 1;
    }
    hv::CallLog log;
    hv::FakeHostUI ui(&log);
    hv::FakeHost host(&log, &ui);
    // Two effects, one running the idle DSP and one without a DSP, each set up once: a DSP
    // loaded afresh for every run would time its loading's aftermath (the Winamp window's
    // making and unmaking, handled on the module's own thread) along with the blocks.
    hv::AudioEffect* fxDsp;
    {
        hv::KernelNameWatch watch;
        fxDsp = module.NewEffect();
    }
    const std::string chosen = hv::ChosenKernelName();
    hv::AudioEffect* fxPlain = module.NewEffect();
    hv::AudioEffect* fxDsp24 = module.NewEffect();
    for (hv::AudioEffect* e : {fxDsp, fxPlain, fxDsp24}) {
        HV(e, Init, 0, 9980, static_cast<hv::PluginHost*>(&host));
        HV(e, SetBlockSize, kMaxFrames);
    }
    hv::Restore(fxDsp, hv::BesideExe(L"dsp_idle.dll"));
    // The idle DSP at 24 bits: a record that asks for them is trusted as it is.
    const hv::Chunk record24 = hv::ChunkFor(hv::BesideExe(L"dsp_idle.dll"), 0, false, 24);
    HV(fxDsp24, SetState, static_cast<const void*>(&record24), 1040);
    // The module's kernels of the same level, alone (linked in here).
    const SampleKernels* k = &KernelsOf(KernelLevel::kSse2);
    for (int level = 0; level < kKernelLevels; ++level) {
        if (chosen == KernelsOf(KernelLevel(level)).name) k = &KernelsOf(KernelLevel(level));
    }
    // The kernels alone convert through a 64-byte aligned 16-bit buffer, and a 24-bit one.
    short* scratch = arena.At<short>(kSamples, 0);
    uint8_t* scratch24 = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, 6 * kMaxFrames, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!scratch24) {
        fprintf(stderr, "quillon-bench: no memory for the buffers\n");
        return 1;
    }

    printf("\nkernel the module chose: %s\n", chosen.c_str());
    printf("%6s %-19s %8s %8s %8s %8s %9s %8s %8s %8s %6s %6s\n", "frames", "alignment mod 64",
           "DSP", "no-DSP", "memcpy", "DSP/cpy", "noDSP/cpy", "kernels", "kern/cpy", "DSP24",
           "24/16", "k24/16");
    const std::vector<Placement> placements = Placements();
    // Audio-range samples at every offset an input may start at.
    for (int i = 0; i < kMaxFrames + 16; ++i) {
        arena.At<float>(kInL, 0)[i] = 0.8f * std::sin(i * 0.01f);
        arena.At<float>(kInR, 0)[i] = 0.6f * std::cos(i * 0.013f);
    }
    const int sizes[] = {64, 512, 4096};
    constexpr int kSizes = sizeof sizes / sizeof sizes[0];
    std::vector<Figures> all[kSizes];
    for (auto& figures : all) {
        figures.assign(placements.size(), Figures{1e30, 1e30, 1e30, 1e30, 1e30, 1e30});
    }
    // Round after round, each figure of every block length and placement once: the DSP
    // branch at 16 and at 24 bits, then the no-DSP branch, the copy and the kernels alone
    // (16 and 24 bits). The best of all
    // rounds is kept. Every figure is taken across the whole run, so a busy spell of a
    // shared machine inflates none of them alone.
    for (int round = 0; round < kRounds; ++round) {
        for (int size = 0; size < kSizes; ++size) {
            const int frames = sizes[size];
            for (int withDsp = 2; withDsp >= 0; --withDsp) {
                hv::AudioEffect* fx = withDsp == 2 ? fxDsp24 : withDsp ? fxDsp : fxPlain;
                for (size_t n = 0; n < placements.size(); ++n) {
                    const Placement& p = placements[n];
                    float* l = arena.At<float>(kInL, p.inL);
                    float* r = arena.At<float>(kInR, p.inR);
                    float* ol = arena.At<float>(kOutL, p.outL);
                    float* orr = arena.At<float>(kOutR, p.outR);
                    float* in[2] = {l, r};
                    float* out[2] = {ol, orr};
                    Figures& f = all[size][n];
                    const double process =
                        OneRun(frames, [&] { fx->vtbl->Process(fx, in, out, frames); });
                    if (withDsp) {
                        double& figure = withDsp == 2 ? f.dsp24 : f.dsp;
                        figure = std::min(figure, process);
                        continue;
                    }
                    f.noDsp = std::min(f.noDsp, process);
                    f.copy = std::min(f.copy, OneRun(frames, [&] {
                        memcpy(ol, l, frames * sizeof(float));
                        memcpy(orr, r, frames * sizeof(float));
                        __asm__ __volatile__("" : : "r"(ol), "r"(orr) : "memory");
                    }));
                    f.kernels = std::min(f.kernels, OneRun(frames, [&] {
                        k->toS16(l, r, scratch, frames);
                        k->fromS16(scratch, ol, orr, frames);
                    }));
                    f.kernels24 = std::min(f.kernels24, OneRun(frames, [&] {
                        k->toS24(l, r, scratch24, frames);
                        k->fromS24(scratch24, ol, orr, frames);
                    }));
                }
            }
        }
    }
    for (int size = 0; size < kSizes; ++size) {
        const int frames = sizes[size];
        const std::vector<Figures>& figures = all[size];
        for (size_t n = 0; n < placements.size(); ++n) {
            const Figures& f = figures[n];
            printf("%6d %-19s %8.3f %8.3f %8.3f %8.2f %9.2f %8.3f %8.2f %8.3f %6.2f %6.2f\n",
                   frames, Label(placements[n]).c_str(), f.dsp, f.noDsp, f.copy, f.dsp / f.copy,
                   f.noDsp / f.copy, f.kernels, f.kernels / f.copy, f.dsp24, f.dsp24 / f.dsp,
                   f.kernels24 / f.kernels);
        }
        // The worst and the best placement of each ratio.
        // The 24-bit rows against the 16-bit ones, the DSP branch and the kernels alone.
        const struct {
            const char* name;
            double Figures::*figure;
            double Figures::*against;
        } ratios[] = {{"DSP/cpy", &Figures::dsp, &Figures::copy},
                      {"noDSP/cpy", &Figures::noDsp, &Figures::copy},
                      {"kern/cpy", &Figures::kernels, &Figures::copy},
                      {"DSP24/cpy", &Figures::dsp24, &Figures::copy},
                      {"DSP24/16", &Figures::dsp24, &Figures::dsp},
                      {"kern24/16", &Figures::kernels24, &Figures::kernels}};
        for (const auto& ratio : ratios) {
            size_t worst = 0, best = 0;
            auto of = [&](size_t i) { return figures[i].*ratio.figure / figures[i].*ratio.against; };
            for (size_t i = 1; i < figures.size(); ++i) {
                if (of(i) > of(worst)) worst = i;
                if (of(i) < of(best)) best = i;
            }
            printf("%6d %-9s worst %5.2f (%s), best %5.2f (%s)\n", frames, ratio.name,
                   of(worst), Label(placements[worst]).c_str(), of(best),
                   Label(placements[best]).c_str());
        }
    }

    // The fixed cost of a block: one frame, through the DSP and without it, in ns a block.
    {
        float l = 0.25f, r = -0.25f, ol, orr;
        float* in[2] = {&l, &r};
        float* out[2] = {&ol, &orr};
        double withDsp = 1e30, noDsp = 1e30;
        for (int round = 0; round < kRounds; ++round) {
            withDsp = std::min(withDsp, OneRun(1, [&] { fxDsp->vtbl->Process(fxDsp, in, out, 1); }));
            noDsp = std::min(noDsp, OneRun(1, [&] { fxPlain->vtbl->Process(fxPlain, in, out, 1); }));
        }
        printf("a 1-frame block: %.1f ns through the DSP, %.1f ns without one\n", withDsp, noDsp);
    }
    MeasurePageLayouts(fxDsp);
    {
        float* in[2] = {arena.At<float>(kInL, 0), arena.At<float>(kInR, 0)};
        float* out[2] = {arena.At<float>(kOutL, 0), arena.At<float>(kOutR, 0)};
        MeasurePaced("blocks as a host paces them, through the DSP and for the copy", in,
                     {{"DSP", [&](int n) { fxDsp->vtbl->Process(fxDsp, in, out, n); }},
                      {"memcpy", [&](int n) {
                           memcpy(out[0], in[0], n * sizeof(float));
                           memcpy(out[1], in[1], n * sizeof(float));
                           __asm__ __volatile__("" : : "r"(out[0]), "r"(out[1]) : "memory");
                       }}});
    }
    MeasureHostAfterBlock(fxDsp, arena);
    for (hv::AudioEffect* e : {fxDsp, fxPlain, fxDsp24}) {
        HV(e, Close);
        HV(e, Release);
    }
    module.Unload();

    MeasureSteps();

    // For scale: a plain scalar round trip built for x87, at 512 frames.
    float* l = arena.At<float>(kInL, 0);
    float* r = arena.At<float>(kInR, 0);
    for (int i = 0; i < 512; ++i) l[i] = 0.3f, r[i] = -0.3f;
    const double scalar = NsPerFrame(512, [&] {
        ScalarRoundTrip(l, r, scratch, arena.At<float>(kOutL, 0), arena.At<float>(kOutR, 0), 512);
    });
    printf("scalar x87 round trip at 512 frames, 64-byte aligned: %.3f ns per frame\n", scalar);
    return 0;
}

// ---- a DSP in a process of its own, against the floor of the handoff ----

// The spins of the pair as the module and its companion take them (block_spin in
// bridge/CompanionLayout.h): the module's audio thread spins for a block's answer before it
// sleeps, and the companion's audio thread spins for the next block about as long as the gap
// before the last one, within bounds, and after a block it was woken for it yields its
// processor once before it spins again.
constexpr DWORD kFloorDeadlineMs = 1000;  // as a block's
// A spin that outlasts every gap here: the floor that never sleeps, for reference.
constexpr uint32_t kSpinOnlyUs = 100000;

// What the floor's two processes share: the handoff, a request's code and its answer, and
// the server's account of its waits.
enum FloorCode : LONG {
    kFloorAdaptive = 1,  // answer; then wait for the next request as the companion does
    kFloorSpinOnly = 2,  // answer; then only spin for the next one
    kFloorQuit = 3,      // answer and end
    kFloorWake = 4,      // answer; then sleep at once: the next request pays one wake
};
struct FloorShared {
    HandoffWords words;
    alignas(64) volatile LONG code;
    volatile LONG status;
    // Written by the server before each answer: the requests it waited for, how many of
    // them it slept for (paid a wake) and how many it napped for.
    volatile LONG waits, sleeps, naps;
};

// The floor's server: the benchmark run again with the handles it inherited. It answers
// each request at once, with the companion's spins (or only spinning, as asked), and ends
// when asked to or when the benchmark's process ends.
int RunFloorServer(int argc, char** argv) {
    if (argc < 6) return 2;
    HANDLE h[4];
    for (int i = 0; i < 4; ++i)
        h[i] = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(strtoul(argv[2 + i], nullptr, 10)));
    auto* shared = static_cast<FloorShared*>(
        MapViewOfFile(h[0], FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(FloorShared)));
    if (!shared) return 2;
    // As the companion's audio thread: the same measures, the same plans, no board.
    Sleeper sleeper;
    sleeper.Open();
    BlockPacer pacer;
    pacer.Setup(&sleeper, MeasureWakeUs());
    SpinSlots slots;
    slots.AttachFree();
    HandoffServer server;
    server.Attach(&shared->words, h[2], h[1], h[3], &sleeper, &slots);
    bool spinOnly = false, sleepNext = false;
    WaitPlan plan = pacer.Plan(pacing::Now());
    for (;;) {
        WaitPlan use = plan;
        if (spinOnly) {
            use = WaitPlan();
            use.spinUntil = pacing::Now() + pacing::TicksFromMicroseconds(kSpinOnlyUs);
        } else if (sleepNext) {
            use = WaitPlan();
        }
        WaitResult how;
        if (!server.Await(use, nullptr, nullptr, &how)) return 0;
        const bool woken = how.how == WaitResult::kWoken || how.how == WaitResult::kWokenEarly;
        shared->waits = shared->waits + 1;
        if (woken) shared->sleeps = shared->sleeps + 1;
        if (how.how == WaitResult::kNapped) shared->naps = shared->naps + 1;
        if (!spinOnly && !sleepNext) pacer.Came(server.postedAt(), 0, 0, how, use);
        const LONG code = shared->code;
        spinOnly = code == kFloorSpinOnly;
        sleepNext = code == kFloorWake;
        shared->status = 1;
        server.Answer();
        if (code == kFloorQuit) return 0;
        if (woken) SwitchToThread();  // as the companion does after a wake
        plan = pacer.Plan(pacing::Now());
    }
}

// The benchmark's side of the floor: the requester, as the module's audio thread is one.
class Floor {
public:
    Floor() = default;
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;
    ~Floor() {
        if (process_) {
            if (shared_) Request(kFloorQuit);
            if (WaitForSingleObject(process_, 2000) != WAIT_OBJECT_0) TerminateProcess(process_, 1);
            CloseHandle(process_);
        }
        if (shared_) UnmapViewOfFile(shared_);
        for (HANDLE h : {section_, wakeServer_, wakeMe_}) {
            if (h) CloseHandle(h);
        }
    }

    // Makes the section and the events, and starts the server with inherited copies.
    bool Start() {
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        section_ = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0,
                                      sizeof(FloorShared), nullptr);
        wakeServer_ = CreateEventW(&inherit, FALSE, FALSE, nullptr);
        wakeMe_ = CreateEventW(&inherit, FALSE, FALSE, nullptr);
        HANDLE me = nullptr;
        if (!section_ || !wakeServer_ || !wakeMe_ ||
            !DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &me,
                             SYNCHRONIZE, TRUE, 0)) {
            return false;
        }
        shared_ = static_cast<FloorShared*>(
            MapViewOfFile(section_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(FloorShared)));
        char self[MAX_PATH];
        GetModuleFileNameA(nullptr, self, MAX_PATH);
        auto number = [](HANDLE h) {
            return std::to_string(static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(h)));
        };
        std::string cmd = std::string("\"") + self + "\" --floor-server " + number(section_) +
                          " " + number(wakeServer_) + " " + number(wakeMe_) + " " + number(me);
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        const bool started = shared_ && CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE,
                                                       0, nullptr, nullptr, &si, &pi);
        CloseHandle(me);
        if (!started) return false;
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        requester_.Attach(&shared_->words, wakeServer_, wakeMe_, process_);
        return Request(kFloorAdaptive);
    }

    // One request, answered with nothing done: `code` says how the server waits after it.
    bool Request(FloorCode code) {
        shared_->code = code;
        shared_->status = 0;
        const uint32_t spin = code == kFloorSpinOnly ? kSpinOnlyUs : block_spin::kAnswerUs;
        // (As the module's wait for an answer it does not foresee.)
        return requester_.Call(spin, kFloorDeadlineMs) == HandoffRequester::Result::kAnswered &&
               shared_->status == 1;
    }

    // The server's account so far (read between requests).
    struct Account {
        LONG waits, sleeps, naps;
    };
    Account Read() const { return {shared_->waits, shared_->sleeps, shared_->naps}; }
    HANDLE process() const { return process_; }

private:
    HANDLE section_ = nullptr, wakeServer_ = nullptr, wakeMe_ = nullptr, process_ = nullptr;
    FloorShared* shared_ = nullptr;
    HandoffRequester requester_;
};

// The value at fraction `p` of the sorted values (nearest rank).
double Percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    size_t i = static_cast<size_t>(std::ceil(p * double(sorted.size())));
    i = std::min(sorted.size(), std::max<size_t>(i, 1)) - 1;
    return sorted[i];
}

// An identity DSP in its own process and in this one, and the floor beside them, at each
// length and gap: each work's blocks in groups, after blocks of its own at the same gap
// that set the companion's spin as a steady host would, groups in turn round after round.
// Each block timed alone by the cycle counter; medians and high percentiles, since a paced
// block's wake varies a lot.
void MeasureOwnProcess(hv::AudioEffect* fxOwn, hv::AudioEffect* fxIn, Floor& floor,
                       float** in, float** out) {
    const int sizes[] = {64, 512, 4096};
    constexpr int kSizes = 3;
    const struct {
        const char* name;
        double ms;
        bool sleep;
    } gaps[] = {{"back to back", 0, false},
                {"1 ms of sleep", 1, true},
                {"10 ms of sleep", 10, true},
                {"1 ms of scalar work", 1, false},
                {"10 ms of scalar work", 10, false}};
    constexpr int kGaps = sizeof gaps / sizeof gaps[0];
    enum { kOwn, kIn, kFloor, kSpin, kWorks };
    const char* names[kWorks] = {"own", "in", "floor", "spin"};
    constexpr int kRounds = 40, kTimed = 5;
    std::vector<double> overheadTicks;
    for (int i = 0; i < 1000; ++i) {
        const uint64_t t0 = Ticks();
        overheadTicks.push_back(double(Ticks() - t0));
    }
    const double overhead = MiddleMean(overheadTicks);
    bool lost = false;
    auto run = [&](int work, int frames) {
        switch (work) {
            case kOwn: fxOwn->vtbl->Process(fxOwn, in, out, frames); break;
            case kIn: fxIn->vtbl->Process(fxIn, in, out, frames); break;
            case kFloor: lost |= !floor.Request(kFloorAdaptive); break;
            default: lost |= !floor.Request(kFloorSpinOnly); break;
        }
    };
    std::vector<double> ns[kSizes][kGaps][kWorks];
    // The floor server's account of the timed requests, per length and gap.
    struct Tally {
        long waits = 0, sleeps = 0, naps = 0;
    } tally[kSizes][kGaps][2];
    for (int round = 0; round < kRounds; ++round) {
        for (int s = 0; s < kSizes; ++s) {
            const int frames = sizes[s];
            for (int g = 0; g < kGaps; ++g) {
                auto gap = [&] {
                    if (gaps[g].ms == 0) return;
                    if (gaps[g].sleep) {
                        Sleep(static_cast<DWORD>(gaps[g].ms));
                    } else {
                        ScalarWorkFor(gaps[g].ms * 1e6);
                    }
                };
                for (int w = 0; w < kWorks; ++w) {
                    // Blocks at this gap first: the companion's spin follows the gaps it saw.
                    for (int i = 0; i < (gaps[g].ms >= 10 ? 1 : 3); ++i) {
                        gap();
                        run(w, frames);
                    }
                    for (int i = 0; i < kTimed; ++i) {
                        if (gaps[g].ms == 0) run(w, frames);  // the block before, just before
                        gap();
                        HostWritesInput(in, frames);
                        const Floor::Account before = floor.Read();
                        const uint64_t t0 = Ticks();
                        run(w, frames);
                        const uint64_t t1 = Ticks();
                        ns[s][g][w].push_back((double(t1 - t0) - overhead) / TicksPerNs());
                        if (w >= kFloor) {
                            const Floor::Account after = floor.Read();
                            Tally& t = tally[s][g][w - kFloor];
                            t.waits += after.waits - before.waits;
                            t.sleeps += after.sleeps - before.sleeps;
                            t.naps += after.naps - before.naps;
                        }
                    }
                    // The server waits as the companion does again before the next group.
                    if (w == kSpin) run(kFloor, frames);
                }
            }
        }
    }
    if (lost) printf("  (the floor's server did not answer every request)\n");
    printf("an identity DSP in its own process (own) and in this one (in), and the floor: a\n"
           "word handed to a second process and back, nothing done, with the module's and the\n"
           "companion's spins before they sleep (floor) or only spinning (spin); ns a block,\n"
           "median / p90 / p99 of %d blocks, the host writing its input before each:\n",
           kRounds * kTimed);
    printf("  %-21s %-5s %20s %20s %20s\n", "gap before each block", "", "64 frames",
           "512 frames", "4096 frames");
    double median[kSizes][kGaps][kWorks], p90[kSizes][kGaps][kWorks];
    for (int g = 0; g < kGaps; ++g) {
        for (int w = 0; w < kWorks; ++w) {
            printf("  %-21s %-5s", w == 0 ? gaps[g].name : "", names[w]);
            for (int s = 0; s < kSizes; ++s) {
                std::vector<double>& v = ns[s][g][w];
                std::sort(v.begin(), v.end());
                median[s][g][w] = Percentile(v, 0.5);
                p90[s][g][w] = Percentile(v, 0.9);
                printf("  %6.0f %6.0f %6.0f", median[s][g][w], p90[s][g][w], Percentile(v, 0.99));
            }
            printf("\n");
        }
    }
    printf("own / (floor + in), of the medians and of the p90s (the aim: 1.5 at most):\n");
    printf("  %-21s %20s %20s %20s\n", "gap before each block", "64 frames", "512 frames",
           "4096 frames");
    for (int g = 0; g < kGaps; ++g) {
        printf("  %-21s", gaps[g].name);
        for (int s = 0; s < kSizes; ++s) {
            const double* m = median[s][g];
            const double* p = p90[s][g];
            printf("        %5.2f  %5.2f", m[kOwn] / (m[kFloor] + m[kIn]),
                   p[kOwn] / (p[kFloor] + p[kIn]));
        }
        printf("\n");
    }
    printf("the floor's server, per block: the share of blocks it was woken for, and of those\n"
           "it napped for:\n");
    printf("  %-21s %-5s %20s %20s %20s\n", "gap before each block", "", "64 frames",
           "512 frames", "4096 frames");
    for (int g = 0; g < kGaps; ++g) {
        for (int w = 0; w < 2; ++w) {
            printf("  %-21s %-5s", w == 0 ? gaps[g].name : "", names[kFloor + w]);
            for (int s = 0; s < kSizes; ++s) {
                const Tally& t = tally[s][g][w];
                const double n = std::max(1L, t.waits);
                printf("      %4.0f%% %4.0f%%    ", 100.0 * t.sleeps / n, 100.0 * t.naps / n);
            }
            printf("\n");
        }
    }
}

// The floor's server started (first: it inherits only its own handles), then the module
// loaded; false, said, when either cannot be.
bool StartFloorAndModule(Floor& floor, hv::Module& module) {
    if (!floor.Start()) {
        fprintf(stderr, "quillon-bench: cannot start the floor's server\n");
        return false;
    }
    if (!module.Load()) {
        fprintf(stderr, "quillon-bench: cannot load Quillon.ae beside this program\n");
        return false;
    }
    return true;
}

// The own-process rows, in a process of their own: one effect running the idle DSP in a
// companion, one running it here, and the floor's server.
int RunOwnProcess() {
    Floor floor;
    hv::Module module;
    if (!StartFloorAndModule(floor, module)) return 1;
    Arena arena;
    if (!arena.ok()) return 1;
    hv::CallLog log;
    hv::FakeHostUI ui(&log);
    hv::FakeHost host(&log, &ui);
    const std::wstring idle = hv::BesideExe(L"dsp_idle.dll");
    hv::AudioEffect* fxOwn;
    {
        hv::KernelNameWatch watch;
        fxOwn = module.NewEffect();
    }
    hv::AudioEffect* fxIn = module.NewEffect();
    for (hv::AudioEffect* e : {fxOwn, fxIn}) {
        HV(e, Init, 0, 9980, static_cast<hv::PluginHost*>(&host));
        HV(e, SetBlockSize, kMaxFrames);
    }
    const hv::Chunk chunk = hv::ChunkFor(idle, 0, true);
    HV(fxOwn, SetState, static_cast<const void*>(&chunk), 1040);
    const bool remote = !hv::IsLoaded(idle);
    hv::Restore(fxIn, idle);
    float* in[2] = {arena.At<float>(kInL, 0), arena.At<float>(kInR, 0)};
    float* out[2] = {arena.At<float>(kOutL, 0), arena.At<float>(kOutR, 0)};
    for (int i = 0; i < kMaxFrames; ++i) {
        in[0][i] = 0.8f * std::sin(i * 0.01f);
        in[1][i] = 0.6f * std::cos(i * 0.013f);
    }
    // The first block after a load has a deadline of its own; take it before timing.
    fxOwn->vtbl->Process(fxOwn, in, out, 64);
    auto name = [](hv::AudioEffect* e) {
        hv::String* s = nullptr;
        HV(e, GetName, &s);
        std::string text = hv::Text(s);
        HV(s, Release);
        return text;
    };
    printf("\na DSP in a process of its own, kernel %s; the effect: \"%s\"%s\n",
           hv::ChosenKernelName().c_str(), name(fxOwn).c_str(),
           remote ? "" : " (NOT in its own process: its library is loaded here)");
    MeasureOwnProcess(fxOwn, fxIn, floor, in, out);
    printf("the effect after the run: \"%s\"\n", name(fxOwn).c_str());
    for (hv::AudioEffect* e : {fxOwn, fxIn}) {
        HV(e, Close);
        HV(e, Release);
    }
    module.Unload();
    return 0;
}

// ---- chains of effects in their own processes, back to back and at real time ----

// How a host calls its chain: blocks back to back (an offline render), or at the start of
// each period as an audio callback does.
struct ChainRun {
    const char* name;
    int frames;
    double periodUs;  // 0: back to back
    int blocks;       // timed, after as many again that let the companions learn the rhythm
};
const ChainRun kChainRuns[] = {{"back to back, 512 frames", 512, 0, 300},
                               {"512 frames every 11.6 ms", 512, 512 * 1e6 / 44100, 200},
                               {"64 frames every 1.45 ms", 64, 64 * 1e6 / 44100, 700}};
constexpr int kChainRunCount = sizeof kChainRuns / sizeof kChainRuns[0];

struct Spread {
    double median = 0, p90 = 0, p99 = 0;
};
Spread SpreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {Percentile(v, 0.5), Percentile(v, 0.9), Percentile(v, 0.99)};
}

// The floors of one run's calling: the floor's server answering each request with nothing
// done, only spinning, or sleeping at once after each answer (so that every request pays one
// wake), in microseconds a request.
struct Floors {
    Spread spin, wake;
};
Floors MeasureFloors(Floor& floor, const ChainRun& run) {
    Floors f;
    for (int kind = 0; kind < 2; ++kind) {
        const FloorCode code = kind == 0 ? kFloorSpinOnly : kFloorWake;
        std::vector<double> us;
        hv::HostPeriod period(run.periodUs > 0 ? run.periodUs : 1);
        floor.Request(code);
        for (int i = 0; i < run.blocks; ++i) {
            if (run.periodUs > 0) period.Next();
            // Back to back, a wake's request comes after the server has gone to sleep.
            if (run.periodUs == 0 && code == kFloorWake) Sleep(1);
            const uint64_t t0 = Ticks();
            floor.Request(code);
            us.push_back(double(Ticks() - t0) / TicksPerNs() / 1000);
        }
        (kind == 0 ? f.spin : f.wake) = SpreadOf(us);
    }
    floor.Request(kFloorAdaptive);  // back to its usual waits: it stops spinning
    return f;
}

// The spinning floor of one round trip among several processes: a request to each of the
// floor's servers in turn, all only spinning, in microseconds a round trip (the chain's
// median over the servers). Each server is a process of its own, placed by the system as a
// chain's companions are: a round trip between two processors takes 0.2 us on some pairs
// and 0.8 on others, so that one pair's floor cannot stand for a chain's round trips.
double MeasureSpinAmong(const std::vector<std::unique_ptr<Floor>>& floors, const ChainRun& run) {
    const int n = static_cast<int>(floors.size());
    for (int i = 0; i < n; ++i) floors[i]->Request(kFloorSpinOnly);
    std::vector<double> us;
    for (int b = 0; b < run.blocks; ++b) {
        const uint64_t t0 = Ticks();
        for (int i = 0; i < n; ++i) floors[i]->Request(kFloorSpinOnly);
        us.push_back(double(Ticks() - t0) / TicksPerNs() / 1000);
    }
    for (int i = 0; i < n; ++i) floors[i]->Request(kFloorAdaptive);  // they stop spinning
    return SpreadOf(us).median / n;
}

// The time the hypervisor took from the processors this run may use, where it can be read:
// under Wine on a Linux guest its /proc/stat, on drive Z:, for the processors of this
// process's affinity. A guest's processor that another guest holds runs nothing of ours,
// however it waits: such a figure is the hypervisor's, not the design's. The machine's share
// would hide it: a 10 ms stall of one of 2 processors is 0.03 % of 15 processors' time over
// 2 s, and 0.25 % of the two's. Ticks summed over those processors, in the system's units.
struct StolenTicks {
    bool read = false;
    unsigned long long stolen = 0, total = 0;
};
// Which processors this process may run on (what `taskset` gave it, and its companions with
// it); under Wine its mask numbers them as Linux does. Zero where it cannot tell (all count).
DWORD_PTR AllowedProcessors() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
    return process;
}
StolenTicks ReadStolen() {
    static const DWORD_PTR allowed = AllowedProcessors();
    constexpr int kMaskBits = 8 * sizeof(DWORD_PTR);
    StolenTicks t;
    FILE* f = fopen("Z:\\proc\\stat", "r");
    if (!f) return t;
    char line[512];
    while (fgets(line, sizeof line, f) && strncmp(line, "cpu", 3) == 0) {
        int cpu = -1;
        unsigned long long v[8] = {};
        if (line[3] == ' ' || sscanf(line + 3, "%d", &cpu) != 1) continue;  // the machine's sum
        const char* fields = strchr(line, ' ');
        if (!fields || cpu < 0) continue;
        if (allowed && (cpu >= kMaskBits || !(allowed >> cpu & 1))) continue;
        if (sscanf(fields, "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                   &v[4], &v[5], &v[6], &v[7]) != 8) {
            continue;
        }
        t.read = true;
        for (unsigned long long x : v) t.total += x;
        t.stolen += v[7];
    }
    fclose(f);
    return t;
}
// The share stolen between two readings, in percent; negative: not known.
double StolenPercent(const StolenTicks& a, const StolenTicks& b) {
    if (!a.read || !b.read || b.total <= a.total) return -1;
    return 100.0 * double(b.stolen - a.stolen) / double(b.total - a.total);
}

struct ChainFigures {
    Spread in, own;
    double cpuPercent = 0;  // of one processor, all the companions together
    double stolenPercent = -1;  // of the time of the processors it may use, while it ran
};

constexpr double kCpuStretchUs = 1e6;
constexpr int kCpuRoundsMost = 1000000;

// N effects running the idle DSP in companions of their own, and N in this process, each
// chain run as `run` says: in each period the in-process chain, then the other. Each chain's
// block timed whole.
ChainFigures MeasureChain(hv::Module& module, int n, const ChainRun& run, float** in,
                          float** out) {
    hv::CallLog log;
    hv::FakeHostUI ui(&log);
    hv::FakeHost host(&log, &ui);
    const std::wstring idle = hv::BesideExe(L"dsp_idle.dll");
    const hv::Chunk chunk = hv::ChunkFor(idle, 0, true);
    std::vector<hv::AudioEffect*> own, here;
    for (int i = 0; i < n; ++i) {
        for (auto* list : {&own, &here}) {
            hv::AudioEffect* e = module.NewEffect();
            HV(e, Init, 0, 9980, static_cast<hv::PluginHost*>(&host));
            HV(e, SetBlockSize, kMaxFrames);
            if (list == &own) {
                HV(e, SetState, static_cast<const void*>(&chunk), 1040);
            } else {
                hv::Restore(e, idle);
            }
            e->vtbl->Process(e, in, out, run.frames);  // the first block's deadline, untimed
            list->push_back(e);
        }
    }
    auto chain = [&](std::vector<hv::AudioEffect*>& fx) {
        const uint64_t t0 = Ticks();
        for (hv::AudioEffect* e : fx) e->vtbl->Process(e, in, out, run.frames);
        return double(Ticks() - t0) / TicksPerNs() / 1000;
    };
    ChainFigures f;
    std::vector<double> inUs, ownUs;
    hv::HostPeriod period(run.periodUs > 0 ? run.periodUs : 1);
    hv::CompanionTimes companions(GetCurrentProcessId());
    double cpu0 = 0, wall0 = 0;
    StolenTicks stolen0;
    for (int i = 0; i < 2 * run.blocks; ++i) {
        if (i == run.blocks) {
            cpu0 = companions.TotalUs();
            wall0 = hv::NowUs();
            stolen0 = ReadStolen();
        }
        if (run.periodUs > 0) period.Next();
        HostWritesInput(in, run.frames);
        const double a = chain(here);
        const double b = chain(own);
        if (i >= run.blocks) {
            inUs.push_back(a);
            ownUs.push_back(b);
        }
    }
    // The system counts a process's time in steps of 10 ms (Wine too): back to back the timed
    // blocks take a few milliseconds, so the chains run on as they did, untimed, for a second
    // (at most a million rounds), and the processor time is taken over all of it.
    if (run.periodUs == 0) {
        for (int i = 0; i < kCpuRoundsMost && hv::NowUs() - wall0 < kCpuStretchUs; ++i) {
            HostWritesInput(in, run.frames);
            chain(here);
            chain(own);
        }
    }
    f.cpuPercent = 100 * (companions.TotalUs() - cpu0) / std::max(1.0, hv::NowUs() - wall0);
    f.stolenPercent = StolenPercent(stolen0, ReadStolen());
    if (companions.count() != own.size()) f.cpuPercent = -1;  // not all of them were found
    f.in = SpreadOf(inUs);
    f.own = SpreadOf(ownUs);
    for (auto* list : {&own, &here}) {
        for (hv::AudioEffect* e : *list) {
            HV(e, Close);
            HV(e, Release);
        }
    }
    return f;
}

// The chains' tables: for each way of calling, the floors and then each chain's length, with
// the aims of the design checked against the floors of the same run.
int RunChains(int argc, char** argv) {
    std::vector<int> counts = {1, 2, 4, 8, 16, 32};
    for (int i = 2; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--effects") == 0) {
            counts.clear();
            for (const char* p = argv[i + 1]; *p;) {
                counts.push_back(atoi(p));
                while (*p && *p != ',') ++p;
                if (*p) ++p;
            }
        }
    }
    DWORD_PTR mine = 0, system = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &mine, &system);
    int processors = 0;
    for (DWORD_PTR m = mine; m; m &= m - 1) ++processors;
    // The servers of the spinning floor among processes, one for each processor to spare up
    // to eight, started before the module (so that they inherit nothing of its companions).
    // The first is also the pair's floor.
    const int servers = std::max(1, std::min(processors - 1, 8));
    std::vector<std::unique_ptr<Floor>> floors;
    for (int i = 1; i < servers; ++i) {
        floors.push_back(std::make_unique<Floor>());
        if (!floors.back()->Start()) {
            fprintf(stderr, "quillon-bench: cannot start the floor's servers\n");
            return 1;
        }
    }
    floors.insert(floors.begin(), std::make_unique<Floor>());
    Floor& floor = *floors.front();
    hv::Module module;
    if (!StartFloorAndModule(floor, module)) return 1;
    Arena arena;
    if (!arena.ok()) return 1;
    float* in[2] = {arena.At<float>(kInL, 0), arena.At<float>(kInR, 0)};
    float* out[2] = {arena.At<float>(kOutL, 0), arena.At<float>(kOutR, 0)};
    for (int i = 0; i < kMaxFrames; ++i) {
        in[0][i] = 0.8f * std::sin(i * 0.01f);
        in[1][i] = 0.6f * std::cos(i * 0.013f);
    }
    printf("\nchains of effects running an idle DSP, each in a process of its own (own) and in\n"
           "this one (in), on %d processors; us a chain's block, median / p90 / p99, and the\n"
           "processor time of all their companions together, as a share of one processor\n"
           "(back to back, over a second of the chains run on), and the share of the time of\n"
           "the processors this run may use that a hypervisor took meanwhile (stolen; - where\n"
           "it cannot be read):\n",
           processors);
    bool allMet = true;
    // The rows that missed an aim, and the most the hypervisor took in one of them (-1: not
    // known), so that the verdict says whether the machine was its own meanwhile.
    int missedRows = 0;
    double missedStolenMost = -1;
    for (const ChainRun& run : kChainRuns) {
        const Floors fl = MeasureFloors(floor, run);
        const bool paced = run.periodUs > 0;
        printf("\n%s: floor only spinning %.2f / %.2f / %.2f, floor with a wake %.0f / %.0f / "
               "%.0f",
               run.name, fl.spin.median, fl.spin.p90, fl.spin.p99, fl.wake.median, fl.wake.p90,
               fl.wake.p99);
        // Back to back, with processors to spare: the round trip the chain's aim counts.
        const double spinAmong = paced ? 0 : MeasureSpinAmong(floors, run);
        if (!paced) {
            printf(", only spinning among %d server%s %.2f", servers, servers == 1 ? "" : "s",
                   spinAmong);
        }
        printf("\n  %3s %22s %26s %9s %9s %7s  %s\n", "N", "in", "own", "cpu", "cpu/N", "stolen",
               "aims");
        for (int n : counts) {
            if (n < 1 || n > 64) continue;
            const ChainFigures f = MeasureChain(module, n, run, in, out);
            std::string aims;
            bool rowMet = true;
            auto aim = [&](const char* what, bool met) {
                aims += std::string(aims.empty() ? "" : ", ") + what + (met ? " met" : " NOT met");
                rowMet = rowMet && met;
            };
            if (!paced) {
                aim("in+N*wake", f.own.median <= f.in.median + n * fl.wake.median);
                if (n <= processors - 1) {
                    aim("1.5in+N*spin", f.own.median <= 1.5 * f.in.median + n * spinAmong);
                }
            } else {
                if (n == 1) {
                    aim("2x(spin+in)", f.own.median <= 2 * (fl.spin.median + f.in.median));
                    aim(run.frames == 512 ? "cpu<=10%" : "cpu<=50%",
                        f.cpuPercent >= 0 && f.cpuPercent <= (run.frames == 512 ? 10 : 50));
                }
                if (n == 4 && processors <= 2) {
                    aim(run.frames == 512 ? "p99<400us" : "p99<period",
                        f.own.p99 < (run.frames == 512 ? 400 : run.periodUs));
                }
            }
            if (!rowMet) {
                allMet = false;
                ++missedRows;
                missedStolenMost = std::max(missedStolenMost, f.stolenPercent);
            }
            char stolen[16] = "-";
            if (f.stolenPercent >= 0) snprintf(stolen, sizeof stolen, "%.1f%%", f.stolenPercent);
            // Two decimals under 10 us, where the aims back to back are decided.
            auto us = [](double v) {
                char t[16];
                snprintf(t, sizeof t, v < 10 ? "%7.2f" : "%7.1f", v);
                return std::string(t);
            };
            printf("  %3d %6.2f / %6.2f / %6.2f %s / %s / %s %8.1f%% %8.1f%% %7s  %s\n", n,
                   f.in.median, f.in.p90, f.in.p99, us(f.own.median).c_str(),
                   us(f.own.p90).c_str(), us(f.own.p99).c_str(), f.cpuPercent, f.cpuPercent / n,
                   stolen, aims.c_str());
            fflush(stdout);
        }
    }
    printf("\nthe aims: %s", allMet ? "all met" : "NOT all met");
    if (!allMet) {
        printf(" (in %d row%s", missedRows, missedRows == 1 ? "" : "s");
        if (missedStolenMost >= 0) {
            printf("; the most stolen in one of them: %.1f%%", missedStolenMost);
        }
        printf(")");
    }
    printf("\n");
    module.Unload();
    return 0;
}

// Runs this program again with `mode`, its output into ours, and waits for it.
bool RunSelf(const char* mode) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string cmd = std::string("\"") + self + "\" " + mode;
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    fflush(stdout);
    if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi)) {
        fprintf(stderr, "quillon-bench: cannot run itself\n");
        return false;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--one-kernel") == 0) return RunOneKernel();
    if (argc > 1 && strcmp(argv[1], "--own-process") == 0) return RunOwnProcess();
    if (argc > 1 && strcmp(argv[1], "--floor-server") == 0) return RunFloorServer(argc, argv);
    if (argc > 1 && strcmp(argv[1], "--chains") == 0) return RunChains(argc, argv);

    printf("Process through Quillon.ae, ns per stereo frame (best of %d interleaved runs),\n",
           kRounds);
    printf("with an idle DSP (DSP), without one (no-DSP), and a memcpy of the same host bytes\n");
    printf("(memcpy); the module's kernels alone through a 64-byte aligned 16-bit buffer\n");
    printf("(kernels). The host's inputs and outputs lie at the byte offset mod 64 shown\n");
    printf("(64: aligned; L/R when the channels differ). Best kernel on this CPU: %s;\n",
           KernelsOf(BestKernelLevel()).name);
    printf("the module's default on it: %s\n",
           KernelsOf(DefaultKernelLevel(ThisCpuMaker(), BestKernelLevel())).name);
    for (int level = 0; level <= static_cast<int>(BestKernelLevel()); ++level) {
        SetEnvironmentVariableA("QUILLON_KERNEL", KernelsOf(KernelLevel(level)).name);
        if (!RunSelf("--one-kernel")) return 1;
    }
    SetEnvironmentVariableA("QUILLON_KERNEL", nullptr);
    // Every kernel in one process, so that their paced figures compare in one run: the
    // module's kernels alone, through the benchmark's 64-byte aligned 16-bit buffer.
    Arena arena;
    if (!arena.ok()) return 1;
    for (int i = 0; i < kMaxFrames; ++i) {
        arena.At<float>(kInL, 0)[i] = 0.8f * std::sin(i * 0.01f);
        arena.At<float>(kInR, 0)[i] = 0.6f * std::cos(i * 0.013f);
    }
    float* in[2] = {arena.At<float>(kInL, 0), arena.At<float>(kInR, 0)};
    float* out[2] = {arena.At<float>(kOutL, 0), arena.At<float>(kOutR, 0)};
    short* scratch = arena.At<short>(kSamples, 0);
    std::vector<PacedWork> works;
    for (int level = 0; level <= static_cast<int>(BestKernelLevel()); ++level) {
        const SampleKernels* k = &KernelsOf(KernelLevel(level));
        works.push_back({k->name, [=](int n) {
                             k->toS16(in[0], in[1], scratch, n);
                             k->fromS16(scratch, out[0], out[1], n);
                         }});
    }
    printf("\n");
    MeasurePaced("every kernel alone, as a host paces blocks, in one process", in, works);
    // Last, a DSP in a process of its own, with the module's default kernel, and chains of
    // them.
    return RunSelf("--own-process") && RunSelf("--chains") ? 0 : 1;
}
