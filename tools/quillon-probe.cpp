// quillon-probe: loads Quillon.ae the way the host does, initialises it, optionally
// restores a DSP plug-in by path, runs one block of a test tone through Process and
// prints what came back.
//
//   quillon-probe [DSP.dll]
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "abi/HostFakes.h"
#include "abi/Module.h"

namespace hv {
// Only prints to stderr and returns, so it doesn't end the run.
void ReportFault(const char* what, int32_t value) {
    fprintf(stderr, "quillon-probe: %s (%d)\n", what, static_cast<int>(value));
}
}  // namespace hv

int wmain(int argc, wchar_t** argv) {
    hv::Module module;
    if (!module.Load()) {
        fprintf(stderr, "quillon-probe: cannot load Quillon.ae beside this program\n");
        return 1;
    }
    // Declared in this order because each fake holds pointers to those before it; they are
    // destroyed in reverse, so the pointers stay valid.
    hv::CallLog log;
    hv::FakeHostUI ui(&log);
    hv::FakeHost host(&log, &ui);
    hv::AudioEffect* fx = module.NewEffect();
    if (!fx) return 1;
    // A failed Init is printed but doesn't stop the probe or change its exit code.
    const int32_t ok = HV(fx, Init, 0, 9980, static_cast<hv::PluginHost*>(&host));
    printf("Init: %s\n", ok ? "ok" : "failed");

    if (argc > 1) {
        // A saved project's state: the DSP's path in 520 UTF-16 units.
        wchar_t chunk[520] = {};
        // Copying at most 519 units leaves the last one zero, so an overlong path is cut but still
        // terminated. The size passed on is in bytes: 520 * 2 = 1040.
        wcsncpy(chunk, argv[1], 519);
        HV(fx, SetState, static_cast<const void*>(chunk), 1040);
    }

    hv::String* name = nullptr;
    HV(fx, GetName, &name);
    printf("Name: %s\nUnique ID: %d\n", hv::Text(name).c_str(), HV(fx, GetUniqueID));
    HV(name, Release);

    const int frames = 512;
    const float rate = 44100.0f;
    HV(fx, SetSampleRate, rate);
    HV(fx, SetBlockSize, frames);
    std::vector<float> inL(frames), inR(frames), outL(frames), outR(frames);
    // Channels differ in pitch and level, so a swap shows in the peaks: about 0.5 left, 0.25
    // right. At 440 Hz a cycle is about 100 samples, so 512 frames hold five.
    for (int i = 0; i < frames; ++i) {
        inL[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / rate);
        inR[i] = 0.25f * std::sin(2.0f * 3.14159265f * 660.0f * i / rate);
    }
    // Output has buffers of its own, which keeps the input for the comparison below.
    float* in[2] = {inL.data(), inR.data()};
    float* out[2] = {outL.data(), outR.data()};
    HV(fx, Process, in, out, frames);

    auto peak = [](const std::vector<float>& v) {
        float p = 0;
        for (float x : v) p = std::fmax(p, std::fabs(x));
        return p;
    };
    // The largest difference over both channels, subtracted in double to avoid rounding to float.
    double maxDiff = 0;
    for (int i = 0; i < frames; ++i) {
        maxDiff = std::fmax(maxDiff, std::fabs(double(outL[i]) - inL[i]));
        maxDiff = std::fmax(maxDiff, std::fabs(double(outR[i]) - inR[i]));
    }
    printf("Block: %d frames at %.0f Hz\n", frames, rate);
    printf("Peak in:  L %.6f  R %.6f\n", peak(inL), peak(inR));
    printf("Peak out: L %.6f  R %.6f\n", peak(outL), peak(outR));
    if (maxDiff == 0) {
        printf("Output: identical to the input, bit for bit\n");
    } else {
        printf("Output: differs from the input by at most %.9f\n", maxDiff);
    }
    // The effect's code lives in the module, so it must be closed and released before the unload.
    HV(fx, Close);
    HV(fx, Release);
    module.Unload();
    return 0;
}
