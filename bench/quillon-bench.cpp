// quillon-bench: the cost of Process in the real Quillon.ae, per frame, against the limit
// (a memcpy of the same host-side bytes), for each conversion kernel this CPU has, with the
// host's buffers at 64, 32, 16 and 8 bytes mod 64. Prints its figures, and the worst and
// the best placement of each ratio; asserts nothing.
//
// The module chooses its kernel once per process, so the benchmark runs itself once per
// kernel with QUILLON_KERNEL set, and each run reads the module's choice from the debug
// string it gives when it chooses.
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "abi/HostFakes.h"
#include "dsp/DspHeader.h"
#include "dsp/FloatState.h"
#include "dsp/GuardedCall.h"
#include "dsp/SlotGate.h"
#include "dsp/WinampWindow.h"
#include "effect/SampleConvert.h"
#include "hostview/KernelName.h"
#include "hostview/Module.h"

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
};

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
    for (hv::AudioEffect* e : {fxDsp, fxPlain}) {
        HV(e, Init, 0, 9980, static_cast<hv::PluginHost*>(&host));
        HV(e, SetBlockSize, kMaxFrames);
    }
    hv::Restore(fxDsp, hv::BesideExe(L"dsp_idle.dll"));
    // The module's kernels of the same level, alone (linked in here).
    const SampleKernels* k = &KernelsOf(KernelLevel::kSse2);
    for (int level = 0; level < kKernelLevels; ++level) {
        if (chosen == KernelsOf(KernelLevel(level)).name) k = &KernelsOf(KernelLevel(level));
    }
    // The kernels alone convert through a 64-byte aligned 16-bit buffer.
    short* scratch = arena.At<short>(kSamples, 0);

    printf("\nkernel the module chose: %s\n", chosen.c_str());
    printf("%6s %-19s %8s %8s %8s %8s %9s %8s %8s\n", "frames", "alignment mod 64", "DSP",
           "no-DSP", "memcpy", "DSP/cpy", "noDSP/cpy", "kernels", "kern/cpy");
    const std::vector<Placement> placements = Placements();
    // Audio-range samples at every offset an input may start at.
    for (int i = 0; i < kMaxFrames + 16; ++i) {
        arena.At<float>(kInL, 0)[i] = 0.8f * std::sin(i * 0.01f);
        arena.At<float>(kInR, 0)[i] = 0.6f * std::cos(i * 0.013f);
    }
    const int sizes[] = {64, 512, 4096};
    constexpr int kSizes = sizeof sizes / sizeof sizes[0];
    std::vector<Figures> all[kSizes];
    for (auto& figures : all) figures.assign(placements.size(), Figures{1e30, 1e30, 1e30, 1e30});
    // Round after round, each figure of every block length and placement once: the DSP
    // branch, then the no-DSP branch, the copy and the kernels alone. The best of all
    // rounds is kept. Every figure is taken across the whole run, so a busy spell of a
    // shared machine inflates none of them alone.
    for (int round = 0; round < kRounds; ++round) {
        for (int size = 0; size < kSizes; ++size) {
            const int frames = sizes[size];
            for (int withDsp = 1; withDsp >= 0; --withDsp) {
                hv::AudioEffect* fx = withDsp ? fxDsp : fxPlain;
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
                        f.dsp = std::min(f.dsp, process);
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
                }
            }
        }
    }
    for (int size = 0; size < kSizes; ++size) {
        const int frames = sizes[size];
        const std::vector<Figures>& figures = all[size];
        for (size_t n = 0; n < placements.size(); ++n) {
            const Figures& f = figures[n];
            printf("%6d %-19s %8.3f %8.3f %8.3f %8.2f %9.2f %8.3f %8.2f\n", frames,
                   Label(placements[n]).c_str(), f.dsp, f.noDsp, f.copy, f.dsp / f.copy,
                   f.noDsp / f.copy, f.kernels, f.kernels / f.copy);
        }
        // The worst and the best placement of each ratio.
        const struct {
            const char* name;
            double Figures::*figure;
        } ratios[] = {{"DSP/cpy", &Figures::dsp},
                      {"noDSP/cpy", &Figures::noDsp},
                      {"kern/cpy", &Figures::kernels}};
        for (const auto& ratio : ratios) {
            size_t worst = 0, best = 0;
            auto of = [&](size_t i) { return figures[i].*ratio.figure / figures[i].copy; };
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
    for (hv::AudioEffect* e : {fxDsp, fxPlain}) {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--one-kernel") == 0) return RunOneKernel();

    printf("Process through Quillon.ae, ns per stereo frame (best of %d interleaved runs),\n",
           kRounds);
    printf("with an idle DSP (DSP), without one (no-DSP), and a memcpy of the same host bytes\n");
    printf("(memcpy); the module's kernels alone through a 64-byte aligned 16-bit buffer\n");
    printf("(kernels). The host's inputs and outputs lie at the byte offset mod 64 shown\n");
    printf("(64: aligned; L/R when the channels differ). Best kernel on this CPU: %s\n",
           KernelsOf(BestKernelLevel()).name);
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    for (int level = 0; level <= static_cast<int>(BestKernelLevel()); ++level) {
        SetEnvironmentVariableA("QUILLON_KERNEL", KernelsOf(KernelLevel(level)).name);
        std::string cmd = std::string("\"") + self + "\" --one-kernel";
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        fflush(stdout);
        if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                            &pi)) {
            fprintf(stderr, "quillon-bench: cannot run itself\n");
            return 1;
        }
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    return 0;
}
