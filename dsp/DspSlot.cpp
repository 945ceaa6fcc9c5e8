#include "dsp/DspSlot.h"

#include <cstring>

#include "base/DspCall.h"
#include "dsp/DspLibrary.h"
#include "dsp/DspModuleList.h"
#include "dsp/ImportRedirect.h"
#include "settings/SettingsStore.h"
#include "winamp/WinampWindow.h"

void DspSlot::ResetSlot() {
    served = nullptr;
    ForgetModule();
    settings = SettingsStore::CreateFresh();
    moduleIndex = 0;
    path[0] = 0;
    mainWindow = nullptr;
    generation = 0;
    stopped = false;
    stoppedText[0] = 0;
    bits = 16;
    gate.Initialise();
}

void DspSlot::DestroySlot() {
    {
        SlotLock hold(*this);
        UnloadModule();
    }
    if (settings) {
        settings->Flush();
        settings->Release();
        settings = nullptr;
    }
    gate.Delete();
}

bool DspSlot::LoadModule() {
    module = nullptr;
    stopped = false;
    // The window is there before the library's start-up code runs, which may look for it;
    // a path that names no library needs none.
    if (!DspLibraryFound(path)) {
        library = nullptr;
        return false;
    }
    WinampWindow* window = CreateWinampWindow(mainWindow, path);
    DspLibrary* loaded = LoadDspLibrary(path);
    const HMODULE handle = DspLibraryHandle(loaded);
    library = handle;
    if (loaded) {
        WinampWindowServes(window, handle);
        // Before the export is called: a DSP may read its settings in its module getter.
        served = RedirectImports(handle, path, settings, WinampWindowHandle(window));
        // A library that hands out no header or no such module cannot be run, and neither
        // can one whose export or getter faults: the record is written inside the guard too.
        bool faulted = false;
        DspModule* found = FindDspModule(handle, moduleIndex, &faulted);
        const HWND parent = WinampWindowHandle(window);
        if (found && CallIntoDsp([&] {
                found->parentWindow = parent;
                found->libraryInstance = handle;
            })) {
            module = found;
            instance = loaded;
            winamp = window;
            playback = WinampWindowPlayback(window);
            ++generation;
            return true;
        }
    }
    const bool handedOut = EndServing();
    if (!CloseWinampWindowAndFree(window, loaded)) LibraryStaysMapped(handle, handedOut);
    library = nullptr;
    return false;
}

bool DspSlot::UnloadModule() {
    stopped = false;
    if (!module) return true;
    DspModule* quitting = module;
    // A quit entry that faults leaves its library mapped, as after any fault, and its
    // window answering: both are simply forgotten, and the replacement goes on. A library
    // whose windows stay open after its quit entry is kept mapped too, rather than freed
    // under them. Its import table is put back first either way.
    const bool returned = !quitting->quit || CallIntoDsp([&] { quitting->quit(quitting); });
    const HMODULE mapped = library;
    const bool handedOut = EndServing();
    if (!returned || !CloseWinampWindowAndFree(winamp, instance)) {
        LibraryStaysMapped(mapped, handedOut);
    }
    ForgetModule();
    ++generation;
    return returned;
}

void DspSlot::ForgetModule() {
    module = nullptr;
    instance = nullptr;
    library = nullptr;
    winamp = nullptr;
    playback = nullptr;
}

void DspSlot::InitialiseModule(int* result) {
    DspModule* m = module;
    if (!m || !m->initialise) return;
    int answer = 0;
    if (!CallIntoDsp([&] { answer = m->initialise(m); })) {
        StopModule();
    } else if (result) {
        *result = answer;
    }
}

void DspSlot::StopModule() {
    DspModule* m = module;
    if (!m) return;
    // The description may be what the DSP broke: it is read under the guard.
    StopWith(m->description, ": stopped after a fault");
    // The library is never freed: its code may still run on threads it started. Its window
    // stays too, answering it. The slot just forgets both, once its table is put back.
    LibraryStaysMapped(library, EndServing());
    ForgetModule();
}

void DspSlot::StopWith(const char* description, const char* why) {
    stopped = true;
    ++generation;
    // Cut at a character boundary so the text stays valid UTF-8, with room for `why`.
    size_t whyBytes = strlen(why) + 1;
    if (whyBytes > sizeof stoppedText / 2) whyBytes = sizeof stoppedText / 2;
    const size_t room = sizeof stoppedText - whyBytes;
    size_t n = 0;
    char* text = stoppedText;
    if (!GuardedCall([&] {
            const char* d = description;
            while (d && n < room && d[n]) {
                text[n] = d[n];
                ++n;
            }
            // Longer than the room: end before the character that did not fit.
            if (d && n == room && d[n]) {
                while (n > 0 && (static_cast<unsigned char>(d[n]) & 0xC0) == 0x80) --n;
            }
        })) {
        n = 0;
    }
    if (n == 0) {
        static const char kUnnamed[] = "DSP plug-in";
        memcpy(stoppedText, kUnnamed, sizeof kUnnamed - 1);
        n = sizeof kUnnamed - 1;
    }
    memcpy(stoppedText + n, why, whyBytes - 1);
    stoppedText[n + whyBytes - 1] = 0;
}

bool DspSlot::EndServing() {
    const bool kept = RestoreImports(served);
    served = nullptr;
    return kept;
}

SettingsStore* DspSlot::ReplaceSettings(SettingsStore* next) {
    SettingsStore* previous = settings;
    settings = next;
    return previous;
}

void DspSlot::FlushSettings() {
    SettingsStore* store;
    {
        SlotLock hold(*this);
        store = settings;
        if (store) store->AddRef();
    }
    if (!store) return;
    store->Flush();
    store->Release();
}
