/*
 * Waits on the performance counter for period starts computed from one origin, so a late return
 * does not shift the later ones: with 1000 us periods the third is due 3000 us after Restart.
 */
#include "abi/HostPeriod.h"

#include <windows.h>

namespace hv {

namespace {

using NtDelayExecutionFn = LONG(WINAPI*)(BOOLEAN, LARGE_INTEGER*);

void Nap() {
    static const auto delay = reinterpret_cast<NtDelayExecutionFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtDelayExecution")));
    if (!delay) {
        Sleep(0);
        return;
    }
    LARGE_INTEGER d;
    d.QuadPart = -100;  // 10 us, relative: the shortest the system gives
    delay(FALSE, &d);
}

}  // namespace

double NowUs() {
    static const double perUs = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return double(f.QuadPart) / 1e6;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return double(t.QuadPart) / perUs;
}

HostPeriod::HostPeriod(double periodUs) : periodUs_(periodUs) {
    Restart();
}

void HostPeriod::Restart() {
    start_ = static_cast<int64_t>(NowUs());
    count_ = 0;
}

double HostPeriod::Next() {
    ++count_;
    const double due = double(start_) + double(count_) * periodUs_;
    for (int i = 0; i < 100000; ++i) {
        const double left = due - NowUs();
        if (left <= 0) break;
        if (left > 2500) {
            // With 5000 us left this sleeps 3 ms and keeps the rest for a late wake. Above 2500
            // the argument is at least 1, since Sleep(0) would only yield.
            Sleep(static_cast<DWORD>((left - 1500) / 1000));
        } else if (left > 200) {
            Nap();
        }
    }
    return NowUs() - due;
}

}  // namespace hv
