#include "effect/DspSlot.h"

#include "dsp/DspHeader.h"
#include "effect/FloatState.h"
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

}  // namespace

void ResetSlot() {
    gDspSlot.module = nullptr;
    gDspSlot.library = nullptr;
    gDspSlot.path[0] = 0;
    gDspSlot.mainWindow = nullptr;
    InitializeCriticalSection(&gDspSlot.lock);
}

bool LoadModule() {
    DspSlot& s = gDspSlot;
    // The library's own start-up code runs inside LoadLibraryW and FreeLibrary.
    FloatStateGuard fp;
    s.module = nullptr;
    {
        QuietErrorMode quiet;
        s.library = LoadLibraryW(s.path);
    }
    if (s.library) {
        auto getHeader = reinterpret_cast<DspGetHeaderExport>(
            reinterpret_cast<void*>(GetProcAddress(s.library, kDspHeaderExport)));
        if (getHeader) {
            DspModule* module = nullptr;
            DspHeader* header = getHeader();
            // A library that hands out no header or no module cannot be run.
            if (header && header->getModule) module = header->getModule(0);
            if (module) {
                module->parentWindow = s.mainWindow;
                module->libraryInstance = s.library;
                s.module = module;
                ++s.generation;
                return true;
            }
        }
        QuietErrorMode quiet;
        FreeLibrary(s.library);
    }
    s.library = nullptr;
    return false;
}

void UnloadModule() {
    DspSlot& s = gDspSlot;
    if (!s.module) return;
    FloatStateGuard fp;
    if (s.module->quit) s.module->quit(s.module);
    {
        QuietErrorMode quiet;
        FreeLibrary(s.library);
    }
    s.module = nullptr;
    ++s.generation;
}

void InitialiseModule() {
    DspModule* module = gDspSlot.module;
    if (!module || !module->initialise) return;
    FloatStateGuard fp;
    module->initialise(module);
}

void AttachEffectToSlot() {
    AcquireSRWLockExclusive(&gLifetimeGuard);
    if (gLiveEffects++ == 0) ResetSlot();
    ReleaseSRWLockExclusive(&gLifetimeGuard);
}

void DetachEffectFromSlot() {
    AcquireSRWLockExclusive(&gLifetimeGuard);
    if (--gLiveEffects == 0) DeleteCriticalSection(&gDspSlot.lock);
    ReleaseSRWLockExclusive(&gLifetimeGuard);
}

RString* DescribeModule(const wchar_t* fallback) {
    DspModule* module = gDspSlot.module;
    return module ? CRString::FromUtf8(module->description) : CRString::FromWide(fallback);
}
