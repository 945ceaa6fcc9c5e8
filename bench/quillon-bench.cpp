// quillon-bench: the cost of Process in the real Quillon.ae, per frame, against the limit
// (a memcpy of the same host-side bytes) and a plain scalar x87 loop. Prints its figures;
// asserts nothing.
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "abi/HostFakes.h"
#include "effect/GuardedCall.h"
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

// Best of several timed runs of `run` over about `totalFrames` frames, in ns per frame.
template <class F>
double NsPerFrame(int frames, F run) {
    const int reps = (1 << 22) / frames;
    double best = 1e30;
    for (int trial = 0; trial < 25; ++trial) {
        const double t0 = Now();
        for (int i = 0; i < reps; ++i) run();
        const double t = (Now() - t0) / (double(reps) * frames) * 1e9;
        if (t < best) best = t;
    }
    return best;
}

}  // namespace

int main() {
    hv::Module module;
    if (!module.Load()) {
        fprintf(stderr, "quillon-bench: cannot load Quillon.ae beside this program\n");
        return 1;
    }
    hv::CallLog log;
    hv::FakeHostUI ui(&log);
    hv::FakeHost host(&log, &ui);
    hv::AudioEffect* fx = module.NewEffect();
    HV(fx, Init, 0, 9980, static_cast<hv::PluginHost*>(&host));
    HV(fx, SetBlockSize, 4096);

    printf("Process through Quillon.ae, ns per stereo frame (best of 25 runs)\n");
    printf("%7s %10s %10s %10s %10s %12s %12s\n", "frames", "module", "no-module", "memcpy",
           "scalar-x87", "module/memcpy", "scalar/module");
    const std::wstring dsp = hv::BesideExe(L"dsp_idle.dll");
    for (int frames : {64, 512, 4096}) {
        std::vector<float> l(frames), r(frames), ol(frames), orr(frames);
        std::vector<short> scratch(2 * frames);
        for (int i = 0; i < frames; ++i) {
            l[i] = 0.8f * std::sin(i * 0.01f);
            r[i] = 0.6f * std::cos(i * 0.013f);
        }
        float* in[2] = {l.data(), r.data()};
        float* out[2] = {ol.data(), orr.data()};
        auto process = [&] { fx->vtbl->Process(fx, in, out, frames); };

        hv::Restore(fx, dsp);
        const double withModule = NsPerFrame(frames, process);
        hv::Restore(fx, L"");
        const double noModule = NsPerFrame(frames, process);
        const double copy = NsPerFrame(frames, [&] {
            memcpy(ol.data(), l.data(), frames * sizeof(float));
            memcpy(orr.data(), r.data(), frames * sizeof(float));
            __asm__ __volatile__("" : : "r"(ol.data()), "r"(orr.data()) : "memory");
        });
        const double scalar = NsPerFrame(frames, [&] {
            ScalarRoundTrip(l.data(), r.data(), scratch.data(), ol.data(), orr.data(), frames);
        });
        printf("%7d %10.3f %10.3f %10.3f %10.3f %12.2f %12.1f\n", frames, withModule, noModule,
               copy, scalar, withModule / copy, scalar / withModule);
    }
    HV(fx, Close);
    HV(fx, Release);
    module.Unload();

    // What the exception frame around every DSP call adds: one record pushed and popped.
    static volatile int sink;
    auto body = [] { sink = sink + 1; };
    void (*volatile plainCall)() = [] { sink = sink + 1; };
    const int calls = 1 << 22;
    double plain = 1e30, guarded = 1e30;
    for (int trial = 0; trial < 25; ++trial) {
        double t0 = Now();
        for (int i = 0; i < calls; ++i) plainCall();
        plain = std::fmin(plain, (Now() - t0) / calls * 1e9);
        t0 = Now();
        for (int i = 0; i < calls; ++i) GuardedCall(body);
        guarded = std::fmin(guarded, (Now() - t0) / calls * 1e9);
    }
    printf("exception frame per DSP call: %.2f ns guarded, %.2f ns plain, %.2f ns added\n",
           guarded, plain, guarded - plain);
    return 0;
}
