// quillon-bench: the cost of Process in the real Quillon.ae, per frame, against the limit
// (a memcpy of the same host-side bytes), for each conversion kernel this CPU has. Prints
// its figures; asserts nothing.
//
// The module chooses its kernel once per process, so the benchmark runs itself once per
// kernel with QUILLON_KERNEL set, and each run reads the module's choice from the debug
// string it gives when it chooses.
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "abi/HostFakes.h"
#include "dsp/GuardedCall.h"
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

int RunOneKernel() {
    hv::Module module;
    if (!module.Load()) {
        fprintf(stderr, "quillon-bench: cannot load Quillon.ae beside this program\n");
        return 1;
    }
    hv::CallLog log;
    hv::FakeHostUI ui(&log);
    hv::FakeHost host(&log, &ui);
    hv::AudioEffect* fx;
    {
        hv::KernelNameWatch watch;
        fx = module.NewEffect();
    }
    const std::string chosen = hv::ChosenKernelName();
    HV(fx, Init, 0, 9980, static_cast<hv::PluginHost*>(&host));
    HV(fx, SetBlockSize, 4096);
    const std::wstring dsp = hv::BesideExe(L"dsp_idle.dll");

    printf("\nkernel the module chose: %s\n", chosen.c_str());
    printf("%7s %9s %9s %9s %9s %9s %9s %9s\n", "frames", "DSP", "no-DSP", "memcpy", "DSP/cpy",
           "noDSP/cpy", "kernels", "kern/cpy");
    for (int frames : {64, 512, 4096}) {
        std::vector<float> l(frames), r(frames), ol(frames), orr(frames);
        std::vector<short> scratch(4 * frames);
        for (int i = 0; i < frames; ++i) {
            l[i] = 0.8f * std::sin(i * 0.01f);
            r[i] = 0.6f * std::cos(i * 0.013f);
        }
        float* in[2] = {l.data(), r.data()};
        float* out[2] = {ol.data(), orr.data()};
        auto process = [&] { fx->vtbl->Process(fx, in, out, frames); };

        // In one run, interleaved: the DSP branch, the no-DSP branch and the copy.
        hv::Restore(fx, dsp);
        const double withDsp = NsPerFrame(frames, process);
        hv::Restore(fx, L"");
        const double noDsp = NsPerFrame(frames, process);
        const double copy = NsPerFrame(frames, [&] {
            memcpy(ol.data(), l.data(), frames * sizeof(float));
            memcpy(orr.data(), r.data(), frames * sizeof(float));
            __asm__ __volatile__("" : : "r"(ol.data()), "r"(orr.data()) : "memory");
        });
        // The module's kernels of the same level, alone (linked in here).
        const SampleKernels* k = &KernelsOf(KernelLevel::kSse2);
        for (int level = 0; level < kKernelLevels; ++level) {
            if (chosen == KernelsOf(KernelLevel(level)).name) {
                k = &KernelsOf(KernelLevel(level));
            }
        }
        const double kernels = NsPerFrame(frames, [&] {
            k->toS16(l.data(), r.data(), scratch.data(), frames);
            k->fromS16(scratch.data(), ol.data(), orr.data(), frames);
        });
        printf("%7d %9.3f %9.3f %9.3f %9.2f %9.2f %9.3f %9.2f\n", frames, withDsp, noDsp, copy,
               withDsp / copy, noDsp / copy, kernels, kernels / copy);
    }

    // The fixed cost of a block: one frame, through the DSP and without it, in ns a block.
    {
        float l = 0.25f, r = -0.25f, ol, orr;
        float* in[2] = {&l, &r};
        float* out[2] = {&ol, &orr};
        auto process = [&] { fx->vtbl->Process(fx, in, out, 1); };
        hv::Restore(fx, dsp);
        const double withDsp = NsPerFrame(1, process);
        hv::Restore(fx, L"");
        const double noDsp = NsPerFrame(1, process);
        printf("a 1-frame block: %.1f ns through the DSP, %.1f ns without one\n", withDsp, noDsp);
    }
    HV(fx, Close);
    HV(fx, Release);
    module.Unload();

    // What the exception frame around every DSP call adds: one record pushed and popped.
    static volatile int sink;
    auto body = [] { sink = sink + 1; };
    void (*volatile plainCall)() = [] { sink = sink + 1; };
    const int calls = 1 << 20;
    double plain = 1e30, guarded = 1e30;
    for (int trial = 0; trial < 25; ++trial) {
        double t0 = Now();
        for (int i = 0; i < calls; ++i) plainCall();
        plain = std::fmin(plain, (Now() - t0) / calls * 1e9);
        t0 = Now();
        for (int i = 0; i < calls; ++i) GuardedCall(body);
        guarded = std::fmin(guarded, (Now() - t0) / calls * 1e9);
    }
    printf("exception frame per DSP call: %.2f ns added (%.2f guarded, %.2f plain)\n",
           guarded - plain, guarded, plain);

    // For scale: a plain scalar round trip built for x87, at 512 frames.
    std::vector<float> l(512, 0.3f), r(512, -0.3f), ol(512), orr(512);
    std::vector<short> scratch(1024);
    const double scalar = NsPerFrame(512, [&] {
        ScalarRoundTrip(l.data(), r.data(), scratch.data(), ol.data(), orr.data(), 512);
    });
    printf("scalar x87 round trip at 512 frames: %.3f ns per frame\n", scalar);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--one-kernel") == 0) return RunOneKernel();

    printf("Process through Quillon.ae, ns per stereo frame (best of 25 runs), with an idle DSP\n");
    printf("(DSP), without one (no-DSP), and a memcpy of the same host bytes (memcpy); the\n");
    printf("module's kernels alone (kernels); best kernel on this CPU: %s\n",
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
