#include "companion/CompanionServer.h"

#include <emmintrin.h>

#include <cstring>
#include <new>

#include "base/DspCall.h"
#include "base/ExclusiveLock.h"
#include "base/FloatState.h"
#include "base/GuardedCall.h"
#include "bridge/ThreadSchedule.h"
#include "dsp/DspModuleList.h"
#include "dsp/DspSlot.h"
#include "dsp/ImportRedirect.h"
#include "pacing/BlockPacer.h"
#include "pacing/Clock.h"
#include "pacing/Sleeper.h"
#include "pacing/SpinSlots.h"
#include "settings/SettingsStore.h"
#include "winamp/WinampWindow.h"

namespace {

constexpr UINT kServeControl = WM_APP + 1;  // sent by the relay: serve the control request
constexpr UINT kRunConfigure = WM_APP + 2;  // posted to itself: run the configure entry
// How soon after an answer a block back to back comes: the module has only to read the
// answer and hand the next block over (well under a microsecond when both sides run).
constexpr uint32_t kNextBlockSoonUs = 2;

struct Server {
    CompanionShared* shared = nullptr;
    HANDLE host = nullptr;
    HandoffServer control, audio;
    // How the audio thread waits for its blocks: its timer and naps, its entry on the host's
    // spin board, the host's rhythm and a wake's cost.
    Sleeper sleeper;
    SpinSlots slots;
    BlockPacer pacer;
    HWND window = nullptr;  // message-only, on the main thread
    DspSlot slot;
    // The effect's sample buffer, as the module handed it over.
    HANDLE samplesSection = nullptr;
    uint8_t* samples = nullptr;
    uint32_t samplesBytes = 0;
    // The settings as last published (the store's count of changes then).
    SRWLOCK publishLock = SRWLOCK_INIT;
    volatile uint32_t published = 0;  // written under publishLock
    // The configure entry is running on the main thread; its library is kept mapped by a
    // reference of its own until it has returned into it.
    HMODULE configurePin = nullptr;
    // The audio thread's schedule, the host thread's as the latest block brought it.
    FollowedSchedule schedule;
};

Server g;

[[noreturn]] void End(UINT code) {
    TerminateProcess(GetCurrentProcess(), code);
    for (;;) Sleep(INFINITE);
}

// Whatever no guard catches (a thread of the DSP's own that faults) ends the program at
// once: no crash dialog, nothing left waiting.
LONG WINAPI EndOnUnhandled(EXCEPTION_POINTERS* e) {
    End(e && e->ExceptionRecord ? e->ExceptionRecord->ExceptionCode : 1);
}

DWORD WINAPI WatchHost(void*) {
    WaitForSingleObject(g.host, INFINITE);
    End(0);
}

// ---- settings ----

// The store's settings into the section, when they changed since last time.
void Publish() {
    // Most requests, blocks above all, change nothing: one look first, without this lock.
    if (SettingsStore* store = g.slot.settings) {
        if (store->Changes() == g.published) return;
    }
    ExclusiveLock hold(g.publishLock);
    SettingsStore* store = g.slot.settings;
    if (!store) return;
    const uint32_t changes = store->Changes();
    if (changes == g.published) return;
    Buffer<char> text;
    uint32_t items = 0;
    // Settings too large for the section are not handed over: the module keeps the last.
    if (!store->Snapshot(text, &items) || text.size() > kCompanionSettingsBytes) return;
    CompanionSettings& s = g.shared->settings;
    InterlockedIncrement(&s.sequence);  // odd: being written
    s.length = static_cast<uint32_t>(text.size());
    s.items = items;
    if (text.size()) memcpy(s.text, text.data(), text.size());
    InterlockedIncrement(&s.sequence);  // even: whole
    g.published = changes;
}

// The settings the module wrote before the load into the store.
void TakeSettings() {
    SettingsStore* store = g.slot.settings;
    if (!store) return;
    CompanionSettings& s = g.shared->settings;
    const LONG before = s.sequence;
    const uint32_t length = s.length, items = s.items;
    if ((before & 1) == 0 && length <= kCompanionSettingsBytes) store->Replace(s.text, length, items);
    ExclusiveLock hold(g.publishLock);
    g.published = store->Changes();
}

// ---- control requests, on the main thread ----

// A DSP's description, read under the guard (the DSP may have broken it), UTF-8, cut at a
// character boundary.
void CopyDescription(const char* from, char* to) {
    int n = 0;
    if (!GuardedCall([&] {
            while (from && n < kCompanionTextBytes - 1 && from[n]) {
                to[n] = from[n];
                ++n;
            }
            if (from && n == kCompanionTextBytes - 1 && from[n]) {
                while (n > 0 && (static_cast<unsigned char>(from[n]) & 0xC0) == 0x80) --n;
            }
        })) {
        n = 0;
    }
    to[n] = 0;
}

// The request's path, terminated within the buffer; false when it is empty.
bool RequestPath(wchar_t* to) {
    const wchar_t* from = g.shared->request.path;
    int n = 0;
    while (n < kCompanionPathUnits - 1 && from[n]) {
        to[n] = from[n];
        ++n;
    }
    to[n] = 0;
    return n > 0;
}

int32_t Load() {
    CompanionControlRecord& r = g.shared->request;
    if (g.slot.module || g.slot.stopped) return kStatusRefused;  // one DSP a companion
    if (!RequestPath(g.slot.path)) return kStatusFailed;
    g.slot.moduleIndex = r.moduleIndex;
    g.slot.bits = r.bits == 24 ? 24 : 16;
    TakeSettings();
    bool loaded;
    {
        SlotLock hold(g.slot);
        loaded = g.slot.LoadModule();
    }
    if (!loaded) return kStatusFailed;
    CopyDescription(g.slot.module->description, r.description);
    return kStatusOk;
}

int32_t Initialise() {
    SlotLock hold(g.slot);
    if (!g.slot.module) return g.slot.stopped ? kStatusFaulted : kStatusRefused;
    g.slot.InitialiseModule();
    return g.slot.module ? kStatusOk : kStatusFaulted;
}

int32_t Configure() {
    DspModule* m = g.slot.module;
    if (!m || !m->configure || g.configurePin) return kStatusRefused;
    // The dialog runs after this request is answered: the module's thread does not wait
    // for it, however long the user keeps it open.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(m->configure), &g.configurePin);
    if (!g.configurePin) g.configurePin = g.slot.library;
    InterlockedExchange(&g.shared->configOpen, 1);
    PostMessageW(g.window, kRunConfigure, reinterpret_cast<WPARAM>(m), 0);
    return kStatusOk;
}

void RunConfigure(DspModule* m) {
    if (m == g.slot.module && m) {
        const bool returned = CallIntoDsp([&] { m->configure(m); });
        if (!returned) {
            SlotLock hold(g.slot);
            if (g.slot.module == m) g.slot.StopModule();
        }
    }
    if (g.configurePin && g.configurePin != g.slot.library) FreeLibrary(g.configurePin);
    g.configurePin = nullptr;
    // What the dialog wrote reaches the module before it is told the dialog closed.
    Publish();
    InterlockedExchange(&g.shared->configOpen, 0);
}

int32_t List() {
    CompanionControlRecord& r = g.shared->request;
    wchar_t path[kCompanionPathUnits];
    r.moduleCount = 0;
    if (!RequestPath(path)) return kStatusFailed;
    DspModuleList* list = new (std::nothrow) DspModuleList;
    if (!list) return kStatusFailed;
    const bool listed = ListDspModules(path, nullptr, list);
    if (listed) {
        static_assert(kMaxDspModules == kCompanionModules, "a whole list fits");
        static_assert(kModuleTextBytes == kCompanionTextBytes, "a whole description fits");
        memcpy(r.descriptions, list->descriptions, sizeof r.descriptions);
        r.moduleCount = list->count;
    }
    delete list;
    return listed ? kStatusOk : kStatusFailed;
}

[[noreturn]] void Quit() {
    {
        SlotLock hold(g.slot);
        // A configure entry still on this thread's stack keeps its library mapped (its own
        // reference), and the program ends before returning into it.
        g.slot.UnloadModule();
    }
    Publish();
    g.shared->request.status = kStatusOk;
    g.control.Answer();
    End(0);
}

void ServeControl() {
    CompanionControlRecord& r = g.shared->request;
    int32_t status = kStatusRefused;
    switch (r.code) {
        case kControlNone:
            status = kStatusOk;
            break;
        case kControlLoad:
            status = Load();
            break;
        case kControlInitialise:
            status = Initialise();
            break;
        case kControlConfigure:
            status = Configure();
            break;
        case kControlQuit:
            Quit();
        case kControlList:
            status = List();
            break;
        default:
            break;
    }
    Publish();
    r.status = status;
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kServeControl) {
        ServeControl();
        return 0;
    }
    if (msg == kRunConfigure) {
        RunConfigure(reinterpret_cast<DspModule*>(wp));
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

DWORD WINAPI Relay(void*) {
    for (;;) {
        if (!g.control.Await(0)) End(0);  // the module's process is gone
        SendMessageW(g.window, kServeControl, 0, 0);
        g.control.Answer();
    }
}

// ---- blocks, on the audio thread ----

// The host's control words for the DSP, as it would have run under them in the host: the
// MXCSR's defined bits only.
void HostFloatState(const CompanionAudioRecord& b) {
    _mm_setcsr(b.mxcsr & 0xFFFFu);
    const uint16_t cw = static_cast<uint16_t>(b.x87);
    __asm__ __volatile__("fldcw %0" : : "m"(cw));
}

int32_t Block() {
    const CompanionAudioRecord& b = g.shared->audio.block;
    // The host thread's priority first, so that all of the block runs at it. It stays while
    // this thread waits for the next block: woken at it, the thread runs that block as soon.
    g.schedule.Follow(b.schedule);
    const int32_t frames = b.frames;
    const uint32_t offset = b.offset;
    // The DSP may write up to twice the frames it is given: the module sized the buffer's
    // room for that, and the block must lie inside the section.
    const uint64_t frameBytes = g.slot.bits == 24 ? 6 : 4;
    const uint64_t end = offset + 2 * frameBytes * static_cast<uint64_t>(frames > 0 ? frames : 0);
    if (!g.samples || offset % 4 != 0 || end > g.samplesBytes) return kStatusFailed;
    short* data = reinterpret_cast<short*>(g.samples + offset);
    BlockLock hold(g.slot);
    DspModule* m = g.slot.module;
    if (!m) return g.slot.stopped ? kStatusFaulted : kStatusRefused;
    // This thread runs nothing of its own in floating point: it takes the host's words for
    // the block, and has them back after the DSP's call, whatever the DSP did.
    HostFloatState(b);
    BlockFloatState fp;
    int result = frames;
    if (!g.slot.RunSamples(m, data, frames, b.sampleRate, fp, &result)) return kStatusFaulted;
    g.shared->audio.answer.result = result;
    return kStatusOk;
}

int32_t MapSamples() {
    const CompanionAudioRecord& b = g.shared->audio.block;
    HANDLE section = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(b.section));
    void* view = MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    MEMORY_BASIC_INFORMATION info = {};
    if (!view || !VirtualQuery(view, &info, sizeof info) || info.RegionSize < b.sectionBytes) {
        if (view) UnmapViewOfFile(view);
        CloseHandle(section);
        return kStatusFailed;
    }
    if (g.samples) UnmapViewOfFile(g.samples);
    if (g.samplesSection) CloseHandle(g.samplesSection);
    g.samplesSection = section;
    g.samples = static_cast<uint8_t*>(view);
    g.samplesBytes = b.sectionBytes;
    return kStatusOk;
}

DWORD WINAPI Audio(void*) {
    WaitPlan plan = g.pacer.Plan(pacing::Now());
    for (;;) {
        WaitResult how;
        if (!g.audio.Await(plan, nullptr, nullptr, &how)) End(0);
        const CompanionAudioRecord& b = g.shared->audio.block;
        int32_t status = kStatusRefused;
        const bool block = b.code == kAudioBlock;
        // What the wait learns from, read before the answer (the module may write the next
        // request's right after it), and learnt after it.
        const LONG post = b.post;
        const uint32_t hostWakeUs = b.wakeUs;
        if (block) {
            status = Block();
        } else if (b.code == kAudioMapSamples) {
            status = MapSamples();
        }
        // Settings a DSP changed from its sample entry reach the module with the answer.
        Publish();
        g.shared->audio.answer.status = status;
        g.audio.Answer();
        if (block) g.pacer.Came(g.audio.postedAt(), post, hostWakeUs, how, plan);
        // A block back to back is there already: the next wait finds it at its first look,
        // whatever its plan, so none is made (planning takes about 0.15 us, which the block
        // would wait for), and there is no yield (the module's thread runs on a processor of
        // its own, and a yield would only delay that block).
        if (g.audio.PostedWithin(kNextBlockSoonUs)) {
            plan = WaitPlan();
            continue;
        }
        // Else the module's thread may be waiting for this very processor (BlockPacer.h).
        g.pacer.Answered(g.slots);
        plan = g.pacer.Plan(pacing::Now());
    }
}

// The host's spin board, as the module handed it over: mapped and checked, or null.
SpinBoard* MapBoard(HANDLE section) {
    if (!section) return nullptr;
    void* view = MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    MEMORY_BASIC_INFORMATION info = {};
    if (!view) return nullptr;
    auto* board = static_cast<SpinBoard*>(view);
    if (!VirtualQuery(view, &info, sizeof info) || info.RegionSize < sizeof(SpinBoard) ||
        board->magic != kSpinBoardMagic || board->version != kSpinBoardVersion ||
        board->bytes != sizeof(SpinBoard)) {
        UnmapViewOfFile(view);
        return nullptr;
    }
    return board;
}

}  // namespace

int ServeCompanion(const HANDLE handles[kCompanionHandles]) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(EndOnUnhandled);

    void* view = MapViewOfFile(handles[0], FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    MEMORY_BASIC_INFORMATION info = {};
    if (!view || !VirtualQuery(view, &info, sizeof info) ||
        info.RegionSize < sizeof(CompanionShared)) {
        return 2;
    }
    g.shared = static_cast<CompanionShared*>(view);
    if (g.shared->magic != kCompanionMagic || g.shared->version != kCompanionVersion ||
        g.shared->bytes != sizeof(CompanionShared)) {
        return 2;  // another build's section: serve nothing
    }
    g.host = handles[5];
    // What waking costs here, measured before the first answer (about 30 ms), for this
    // program's waits and the module's.
    g.sleeper.Open();
    g.pacer.Setup(&g.sleeper, MeasureWakeUs());
    g.shared->wakeUs = static_cast<LONG>(g.pacer.wakeUs());
    g.shared->napUs = static_cast<LONG>(g.sleeper.napUs());
    g.shared->lateUs = static_cast<LONG>(g.sleeper.lateUs());
    g.slots.Attach(MapBoard(handles[6]), g.shared->boardEntry);
    g.control.Attach(&g.shared->control, handles[2], handles[1], g.host);
    g.audio.Attach(&g.shared->audio.posted, &g.shared->audio.answered, handles[4], handles[3],
                   g.host, &g.sleeper, &g.slots);

    WNDCLASSW wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuillonCompanion";
    RegisterClassW(&wc);
    g.window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               wc.hInstance, nullptr);
    if (!g.window) return 2;

    WinampEffectMade();
    ServedEffectMade();
    g.slot.ResetSlot();
    // Nothing of the host's is handed over: the Winamp window is owned by nothing.
    g.slot.mainWindow = nullptr;

    HANDLE threads[3] = {CreateThread(nullptr, 0, WatchHost, nullptr, 0, nullptr),
                         CreateThread(nullptr, 0, Audio, nullptr, 0, nullptr),
                         CreateThread(nullptr, 0, Relay, nullptr, 0, nullptr)};
    for (HANDLE t : threads) {
        if (!t) return 2;
        CloseHandle(t);
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    End(0);
}
