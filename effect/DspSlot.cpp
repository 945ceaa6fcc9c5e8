#include "effect/DspSlot.h"

#include <cstring>

#include "dsp/DspHeader.h"
#include "effect/DspCall.h"
#include "effect/SampleConvert.h"
#include "framework/CRString.h"

DspSlot gDspSlot;

namespace {

// Guards the live-effect count and the lock's creation and deletion against effects made
// and destroyed on different threads. Statically initialised, so it needs no creation.
SRWLOCK gLifetimeGuard = SRWLOCK_INIT;
int gLiveEffects = 0;

// Sets SEM_FAILCRITICALERRORS for the calling thread while a DSP library is loaded or
// freed, and puts the thread's own mode back after. A saved project may name a DSP on a
// removable drive that is now empty, or a damaged file; Windows would otherwise ask the
// user in a system box, blocking the host's project load until it is clicked away.
class QuietErrorMode {
public:
    QuietErrorMode() {
        if (!SetThreadErrorMode(GetThreadErrorMode() | SEM_FAILCRITICALERRORS, &previous_)) {
            restore_ = false;
        }
    }
    ~QuietErrorMode() {
        if (restore_) SetThreadErrorMode(previous_, nullptr);
    }
    QuietErrorMode(const QuietErrorMode&) = delete;
    QuietErrorMode& operator=(const QuietErrorMode&) = delete;

private:
    DWORD previous_ = 0;
    bool restore_ = true;
};

// Frees a library whose module is gone; its shut-down code runs inside.
void FreeDspLibrary(HMODULE library) {
    QuietErrorMode quiet;
    CallIntoDsp([&] { FreeLibrary(library); });
}

}  // namespace

void ResetSlot() {
    gDspSlot.module = nullptr;
    gDspSlot.library = nullptr;
    gDspSlot.path[0] = 0;
    gDspSlot.mainWindow = nullptr;
    gDspSlot.stopped = false;
    InitializeCriticalSection(&gDspSlot.lock);
}

bool LoadModule() {
    DspSlot& s = gDspSlot;
    s.module = nullptr;
    s.stopped = false;
    HMODULE library = nullptr;
    {
        // The library's start-up code runs inside; the loader catches most of its faults.
        QuietErrorMode quiet;
        CallIntoDsp([&] { library = LoadLibraryW(s.path); });
    }
    s.library = library;
    if (library) {
        auto getHeader = reinterpret_cast<DspGetHeaderExport>(
            reinterpret_cast<void*>(GetProcAddress(library, kDspHeaderExport)));
        DspModule* module = nullptr;
        // A library that hands out no header or no module cannot be run, and neither can
        // one whose export or getter faults: the records are read inside the guard too.
        if (getHeader && CallIntoDsp([&] {
                DspHeader* header = getHeader();
                if (header && header->getModule) module = header->getModule(0);
                if (module) {
                    module->parentWindow = s.mainWindow;
                    module->libraryInstance = library;
                }
            }) &&
            module) {
            s.module = module;
            ++s.generation;
            return true;
        }
        FreeDspLibrary(library);
    }
    s.library = nullptr;
    return false;
}

void UnloadModule() {
    DspSlot& s = gDspSlot;
    s.stopped = false;
    if (!s.module) return;
    DspModule* module = s.module;
    // A quit entry that faults leaves its library mapped, as after any fault, and the
    // replacement goes on.
    if (!module->quit || CallIntoDsp([&] { module->quit(module); })) FreeDspLibrary(s.library);
    s.module = nullptr;
    ++s.generation;
}

void InitialiseModule() {
    DspModule* module = gDspSlot.module;
    if (!module || !module->initialise) return;
    if (!CallIntoDsp([&] { module->initialise(module); })) StopModule();
}

void StopModule() {
    DspSlot& s = gDspSlot;
    DspModule* module = s.module;
    if (!module) return;
    s.module = nullptr;
    s.stopped = true;
    ++s.generation;
    // The description may be what the DSP broke: read it under the guard, cut at a
    // character boundary so the text stays valid UTF-8.
    static const char kSuffix[] = ": stopped after a fault";
    constexpr size_t kRoom = sizeof s.stoppedText - sizeof kSuffix;
    size_t n = 0;
    if (!GuardedCall([&] {
            const char* d = module->description;
            while (d && n < kRoom && d[n]) {
                s.stoppedText[n] = d[n];
                ++n;
            }
            // Longer than the room: end before the character that did not fit.
            if (d && n == kRoom && d[n]) {
                while (n > 0 && (static_cast<unsigned char>(d[n]) & 0xC0) == 0x80) --n;
            }
        })) {
        n = 0;
    }
    if (n == 0) {
        static const char kUnnamed[] = "DSP plug-in";
        memcpy(s.stoppedText, kUnnamed, sizeof kUnnamed - 1);
        n = sizeof kUnnamed - 1;
    }
    memcpy(s.stoppedText + n, kSuffix, sizeof kSuffix);
    // The library is never freed: its code may still run on threads it started.
    s.library = nullptr;
}

bool SlotNamesAModule() {
    return gDspSlot.module || gDspSlot.stopped;
}

void AttachEffectToSlot() {
    AcquireSRWLockExclusive(&gLifetimeGuard);
    if (gLiveEffects++ == 0) ResetSlot();
    ChooseKernels();  // once for the process, before any block
    ReleaseSRWLockExclusive(&gLifetimeGuard);
}

void DetachEffectFromSlot() {
    AcquireSRWLockExclusive(&gLifetimeGuard);
    if (--gLiveEffects == 0) DeleteCriticalSection(&gDspSlot.lock);
    ReleaseSRWLockExclusive(&gLifetimeGuard);
}

RString* DescribeModule(const wchar_t* fallback) {
    const DspSlot& s = gDspSlot;
    if (s.module) return CRString::FromUtf8(s.module->description);
    return s.stopped ? CRString::FromUtf8(s.stoppedText) : CRString::FromWide(fallback);
}
