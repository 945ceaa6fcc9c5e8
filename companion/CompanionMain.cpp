// quillon-dsp: the companion program that runs one effect's Winamp DSP in a process of its
// own, for the module in the host, which starts it (bridge/Companion.h). It is not meant to
// be started by hand: without the handles the module hands it, it ends at once.
//
//   quillon-dsp.exe --serve SECTION CONTROL-EVENT MODULE-CONTROL-EVENT AUDIO-EVENT
//                   MODULE-AUDIO-EVENT MODULE-PROCESS SPIN-BOARD
//
// `quillon-host scan` starts it in its probe mode instead (companion/Probe.h), once per DSP
// library it looks at:
//
//   quillon-dsp.exe --probe PIPE SCAN-PROCESS FOLDER FIRST-MODULE MODULES SECONDS LIBRARY
//
// and the module and the reference host in its depth mode, to check that a DSP takes 24-bit
// samples before it is handed them (depth/DepthCheck.h):
//
//   quillon-dsp.exe --depth PIPE HOST-PROCESS FOLDER MODULE LIBRARY
#include <windows.h>

#include <cwchar>
#include <cwctype>

#include "companion/CompanionServer.h"
#include "companion/Probe.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv && argc >= 2 && wcscmp(argv[1], L"--probe") == 0) return RunProbe(argc - 2, argv + 2);
    if (argv && argc >= 2 && wcscmp(argv[1], L"--depth") == 0) {
        return RunDepthProbe(argc - 2, argv + 2);
    }
    if (!argv || argc != 2 + kCompanionHandles || wcscmp(argv[1], L"--serve") != 0) return 2;
    HANDLE handles[kCompanionHandles];
    for (int i = 0; i < kCompanionHandles; ++i) {
        const wchar_t* text = argv[2 + i];
        if (!*text) return 2;
        for (const wchar_t* p = text; *p; ++p) {
            if (!iswdigit(*p)) return 2;
        }
        handles[i] = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(wcstoul(text, nullptr, 10)));
    }
    LocalFree(argv);
    return ServeCompanion(handles);
}
