#include "dsp/DspModuleList.h"

#include "base/DspCall.h"
#include "base/DspHeader.h"
#include "dsp/DspLibrary.h"
#include "winamp/WinampWindow.h"

namespace {

// Asks the getter for 0, 1, ... while `each(index, module)` wants more, stopping at the first
// null or at kMaxDspModules. False when the export is missing or it or the getter faulted.
template <class Each>
bool WalkModules(HMODULE library, bool* faulted, Each each) {
    *faulted = false;
    auto getHeader = reinterpret_cast<DspGetHeaderExport>(
        reinterpret_cast<void*>(GetProcAddress(library, kDspHeaderExport)));
    if (!getHeader) return false;
    const bool returned = CallIntoDsp([&] {
        DspHeader* header = getHeader();
        if (!header || !header->getModule) return;
        for (int i = 0; i < kMaxDspModules; ++i) {
            DspModule* m = header->getModule(i);
            if (!m || !each(i, m)) return;
        }
    });
    *faulted = !returned;
    return returned;
}

// Copies a description the DSP owns (read inside the guard), cut at a character boundary.
void CopyDescription(const char* from, char* to) {
    int n = 0;
    while (from && n < kModuleTextBytes - 1 && from[n]) {
        to[n] = from[n];
        ++n;
    }
    if (from && n == kModuleTextBytes - 1 && from[n]) {
        while (n > 0 && (static_cast<unsigned char>(from[n]) & 0xC0) == 0x80) --n;
    }
    to[n] = 0;
}

}  // namespace

DspModule* FindDspModule(HMODULE library, int index, bool* faulted) {
    DspModule* found = nullptr;
    if (index < 0 || index >= kMaxDspModules) {
        *faulted = false;
        return nullptr;
    }
    WalkModules(library, faulted, [&](int i, DspModule* m) {
        if (i == index) found = m;
        return i < index;
    });
    return *faulted ? nullptr : found;
}

bool ListDspModules(const wchar_t* path, HWND hostMain, DspModuleList* list) {
    list->count = 0;
    if (!DspLibraryFound(path)) return false;
    WinampWindow* window = CreateWinampWindow(hostMain, path);
    DspLibrary* library = LoadDspLibrary(path);
    bool faulted = false;
    if (library) {
        WinampWindowServes(window, DspLibraryHandle(library));
        WalkModules(DspLibraryHandle(library), &faulted, [&](int i, DspModule* m) {
            CopyDescription(m->description, list->descriptions[i]);
            list->count = i + 1;
            return true;
        });
    }
    // A library whose export or getter faulted cannot be run; it is freed as after any
    // failed load, unless windows of its code are still open.
    CloseWinampWindowAndFree(window, library);
    if (faulted) list->count = 0;
    return list->count > 0;
}
