#include "companion/Probe.h"

#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>

#include "base/DspCall.h"
#include "base/DspHeader.h"
#include "base/ExclusiveLock.h"
#include "base/FloatState.h"
#include "base/GuardedCall.h"
#include "base/ProbeWatch.h"
#include "base/TextBuffer.h"
#include "bridge/ProbeReport.h"
#include "depth/DepthVerdict.h"
#include "dsp/DspLibrary.h"
#include "dsp/DspModuleList.h"
#include "dsp/DspSlot.h"
#include "dsp/ImportRedirect.h"
#include "settings/SettingsFolder.h"
#include "settings/SettingsStore.h"
#include "settings/SettingsTable.h"
#include "winamp/WinampWindow.h"

namespace {

constexpr DWORD kDialogPollMs = 50;
constexpr int kMaxQueries = 64;   // distinct unanswered queries reported
constexpr int kMaxIniFiles = 32;  // distinct INI files whose folder is known
constexpr int kMaxPlaces = 128;   // settings places reported
constexpr int kMaxDialogs = 32;   // dialogs watched at once
constexpr size_t kRoom = 2 * MAX_PATH;

// What the watcher does to a dialog still open after so many of its polls: first the
// Cancel button (or Escape: the same command), then the close box, then No, then the
// default button; after that it is left to the entry's deadline.
constexpr int kCloseAfter = 4, kNoAfter = 8, kDefaultAfter = 12;

enum Entry : LONG { kNoEntry, kList, kLoad, kInit, kSample, kQuit };
const char* const kEntryNames[] = {"none", "list", "load", "init", "sample", "quit"};

struct IniFolder {
    wchar_t name[MAX_PATH];  // the file's own name, as the store keys it
    wchar_t folder[kRoom];   // where the profile functions find it, no trailing backslash
};

struct Dialog {
    HWND hwnd;
    int polls;
    bool seen;  // in this round of the watcher
};

struct Probe {
    HANDLE pipe = nullptr;
    HANDLE scanner = nullptr;
    SRWLOCK writeLock = SRWLOCK_INIT;
    // The threads that call the DSP's entries, and the last exception each raised: what an
    // entry that faulted is reported with.
    DWORD mainThread = 0;
    volatile DWORD audioThread = 0;
    volatile DWORD mainException = 0, audioException = 0;
    // What is being run, for the dialog watcher.
    volatile LONG module = -1;
    volatile LONG entry = kNoEntry;
    // The depth of the check's run now going (0 outside the check), and the dialogs the
    // watcher found while it was at 24 bits.
    volatile LONG checkBits = 0;
    volatile LONG checkSampling = 0;  // the check's blocks are running
    volatile LONG dialogsAt24 = 0;
    // Notes from the DSP's threads.
    SRWLOCK noteLock = SRWLOCK_INIT;
    LPARAM queries[kMaxQueries];
    int queryCount = 0;
    volatile LONG searched = 0;
    IniFolder iniFolders[kMaxIniFiles];
    int iniFolderCount = 0;
    // Settings places sent (a hash of each line). Main thread only.
    uint64_t places[kMaxPlaces];
    int placeCount = 0;
    DspSlot slot;
    wchar_t libraryFolder[kRoom];
    double seconds = 1;
};

Probe g;

[[noreturn]] void End(UINT code) {
    TerminateProcess(GetCurrentProcess(), code);
    for (;;) Sleep(INFINITE);
}

// ---- the report's lines ----

// One line, built field by field and sent whole. Longer text is cut to fit the line.
class Line {
public:
    explicit Line(const char* kind) { Add(kind, strlen(kind), false); }
    Line& Number(long long n) {
        char digits[24];
        snprintf(digits, sizeof digits, "%lld", n);
        return Field(digits, false);
    }
    Line& Hex(uint32_t n) {
        char digits[12];
        snprintf(digits, sizeof digits, "%08lX", static_cast<unsigned long>(n));
        return Field(digits, false);
    }
    Line& Decimal(double v) {
        char digits[32];
        snprintf(digits, sizeof digits, "%.3f", v);
        return Field(digits, false);
    }
    Line& Text(const char* utf8) { return Field(utf8 ? utf8 : "", true); }
    Line& Wide(const wchar_t* text) {
        char utf8[kProbeLineBytes];
        utf8[0] = 0;
        if (text && *text &&
            !WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr)) {
            utf8[0] = 0;
        }
        return Field(utf8, true);
    }
    // The line's text so far (no newline).
    const char* text() const { return text_; }

    // Writes the line into the pipe. A scan that no longer reads is gone: the probe ends.
    void Send() {
        ExclusiveLock hold(g.writeLock);
        text_[used_] = '\n';
        DWORD wrote = 0;
        const bool ok = WriteFile(g.pipe, text_, static_cast<DWORD>(used_ + 1), &wrote, nullptr) &&
                        wrote == used_ + 1;
        text_[used_] = 0;
        if (!ok) End(0);
    }

private:
    Line& Field(const char* text, bool escaped) {
        if (used_ + 2 < sizeof text_) text_[used_++] = '\t';
        return Add(text, strlen(text), escaped);
    }
    Line& Add(const char* text, size_t n, bool escaped) {
        const size_t room = sizeof text_ - 1;  // the newline's
        if (escaped) {
            probe_report::Escape(text, n, text_, room, &used_);
        } else {
            while (n-- && used_ + 1 < room) text_[used_++] = *text++;
            text_[used_] = 0;
        }
        return *this;
    }

    char text_[kProbeLineBytes];
    size_t used_ = 0;
};

void Enter(int module, Entry entry) {
    InterlockedExchange(&g.module, module);
    InterlockedExchange(&g.entry, entry);
    if (entry != kSample) Line("enter").Number(module).Text(kEntryNames[entry]).Send();
}

// ---- what the watch notes ----

void NoteQuery(LPARAM code) {
    bool fresh = false;
    {
        ExclusiveLock hold(g.noteLock);
        for (int i = 0; i < g.queryCount; ++i) {
            if (g.queries[i] == code) return;
        }
        if (g.queryCount < kMaxQueries) {
            g.queries[g.queryCount++] = code;
            fresh = true;
        }
    }
    if (fresh) Line("query").Number(static_cast<long long>(code)).Send();
}

void NoteSearch() {
    if (InterlockedExchange(&g.searched, 1) == 0) Line("search").Send();
}

// The folder of `path` into `folder`, as the profile functions find the file: a name alone
// is in the Windows folder; anything else is a path, made full.
bool ProfileFolder(const wchar_t* path, wchar_t* folder, const wchar_t** name) {
    const wchar_t* own = path;
    for (const wchar_t* p = path; *p; ++p) {
        if (*p == L'\\' || *p == L'/' || *p == L':') own = p + 1;
    }
    *name = own;
    if (own == path) {
        const UINT n = GetWindowsDirectoryW(folder, kRoom);
        return n > 0 && n < kRoom;
    }
    wchar_t* file = nullptr;
    const DWORD n = GetFullPathNameW(path, kRoom, folder, &file);
    if (n == 0 || n >= kRoom || !file || file == folder) return false;
    file[-1] = 0;
    return true;
}

void NoteIniFile(const wchar_t*, const wchar_t* shared) {
    if (!shared || !*shared) return;
    wchar_t folder[kRoom];
    const wchar_t* name = nullptr;
    if (!ProfileFolder(shared, folder, &name) || !*name || wcslen(name) >= MAX_PATH) return;
    ExclusiveLock hold(g.noteLock);
    for (int i = 0; i < g.iniFolderCount; ++i) {
        if (SameText(g.iniFolders[i].name, name)) return;  // the first folder seen stays
    }
    if (g.iniFolderCount == kMaxIniFiles) return;
    IniFolder& f = g.iniFolders[g.iniFolderCount++];
    wcscpy(f.name, name);
    wcscpy(f.folder, folder);
}

const ProbeWatch kWatch = {NoteQuery, NoteSearch, NoteIniFile, true};

// ---- settings ----

struct Place {
    SettingsKind kind;
    wchar_t file[MAX_PATH];
    wchar_t name[MAX_PATH];
};
Place gPlaces[kMaxPlaces];  // main thread

uint64_t Hash(const char* text) {
    uint64_t h = 14695981039346656037ull;
    for (; *text; ++text) h = (h ^ static_cast<unsigned char>(*text)) * 1099511628211ull;
    return h;
}

void CopyName(const wchar_t* from, wchar_t* to) {
    size_t n = 0;
    while (from && from[n] && n < MAX_PATH - 1) {
        to[n] = from[n];
        ++n;
    }
    to[n] = 0;
}

// The places the store's table names that were not reported yet: each INI section (with
// where its file is, as the served functions found it), each registry key and each file it
// keeps itself.
void NoteSettings() {
    SettingsStore* store = g.slot.settings;
    if (!store) return;
    int count = 0;
    {
        StoreLock hold(*store);
        for (const SettingsSection* s = store->table().first(); s && count < kMaxPlaces;
             s = s->next) {
            // A file it keeps itself; not its folders, nor a file it only looked for.
            if (s->kind == SettingsKind::kFolder || (s->kind == SettingsKind::kFile && s->gone)) {
                continue;
            }
            Place& p = gPlaces[count++];
            p.kind = s->kind;
            CopyName(s->kind == SettingsKind::kIni ? s->file : L"", p.file);
            CopyName(s->name, p.name);
        }
    }
    const SettingsPaths& paths = SettingsFolder();
    wchar_t plugins[kRoom];
    swprintf(plugins, kRoom, L"%ls\\Plugins", paths.directoryW);
    for (int i = 0; i < count && g.placeCount < kMaxPlaces; ++i) {
        const Place& p = gPlaces[i];
        Line line("setting");
        if (p.kind == SettingsKind::kRegistry) {
            line.Text("registry").Wide(p.name);
        } else if (p.kind == SettingsKind::kFile) {
            line.Text("file").Wide(p.name);
        } else {
            wchar_t folder[kRoom] = L"";
            {
                ExclusiveLock hold(g.noteLock);
                for (int k = 0; k < g.iniFolderCount; ++k) {
                    if (SameText(g.iniFolders[k].name, p.file))
                        wcscpy(folder, g.iniFolders[k].folder);
                }
            }
            if (*paths.directoryW && SameText(folder, paths.directoryW)) {
                line.Text(SameText(p.file, L"winamp.ini") ? "winamp-ini" : "winamp-folder");
                line.Wide(p.file);
            } else if (*paths.directoryW && SameText(folder, plugins)) {
                line.Text("plugins-ini").Wide(p.file);
            } else if (SameText(folder, g.libraryFolder)) {
                line.Text("beside").Wide(p.file);
            } else {
                wchar_t path[kRoom * 2];
                swprintf(path, kRoom * 2, L"%ls%ls%ls", folder, *folder ? L"\\" : L"", p.file);
                line.Text("other-ini").Wide(path);
            }
            line.Wide(p.name);
        }
        const uint64_t h = Hash(line.text());
        bool sent = false;
        for (int k = 0; k < g.placeCount && !sent; ++k) sent = g.places[k] == h;
        if (sent) continue;
        g.places[g.placeCount++] = h;
        line.Send();
    }
}

// ---- the dialogs a DSP shows on its own ----

Dialog gDialogs[kMaxDialogs];  // the watcher's
int gDialogCount = 0;

BOOL CALLBACK VisitWindow(HWND w, LPARAM) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid != GetCurrentProcessId() || !IsWindowVisible(w)) return TRUE;
    wchar_t cls[16];
    if (!GetClassNameW(w, cls, 16) || wcscmp(cls, L"#32770") != 0) return TRUE;
    Dialog* d = nullptr;
    for (int i = 0; i < gDialogCount && !d; ++i) {
        if (gDialogs[i].hwnd == w) d = &gDialogs[i];
    }
    if (!d) {
        if (gDialogCount == kMaxDialogs) return TRUE;
        d = &gDialogs[gDialogCount++];
        *d = {w, 0, true};
        // Its title without a message to its thread, which may be busy.
        wchar_t title[256] = L"";
        InternalGetWindowText(w, title, 256);
        const LONG entry = g.entry;
        if (g.checkBits == 0) {
            Line("dialog")
                .Number(g.module)
                .Text(kEntryNames[entry >= kNoEntry && entry <= kQuit ? entry : kNoEntry])
                .Wide(title)
                .Send();
        } else if (g.checkBits == 24 && g.checkSampling) {
            // The check's own instances' dialogs are closed too, and only one that the
            // 24-bit samples bring up counts against them.
            InterlockedIncrement(&g.dialogsAt24);
        }
    }
    d->seen = true;
    const int polls = d->polls++;
    if (polls == 0) {
        PostMessageW(w, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    } else if (polls == kCloseAfter) {
        PostMessageW(w, WM_CLOSE, 0, 0);
    } else if (polls == kNoAfter) {
        PostMessageW(w, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), 0);
    } else if (polls == kDefaultAfter) {
        DWORD_PTR id = 0;
        if (!SendMessageTimeoutW(w, DM_GETDEFID, 0, 0, SMTO_ABORTIFHUNG, 200, &id) ||
            HIWORD(id) != DC_HASDEFID) {
            id = IDOK;
        }
        PostMessageW(w, WM_COMMAND, MAKEWPARAM(LOWORD(id), BN_CLICKED), 0);
    }
    return TRUE;
}

DWORD WINAPI WatchDialogs(void*) {
    for (;;) {
        Sleep(kDialogPollMs);
        for (int i = 0; i < gDialogCount; ++i) gDialogs[i].seen = false;
        EnumWindows(VisitWindow, 0);
        // Dialogs that went are forgotten.
        int kept = 0;
        for (int i = 0; i < gDialogCount; ++i) {
            if (gDialogs[i].seen) gDialogs[kept++] = gDialogs[i];
        }
        gDialogCount = kept;
    }
}

DWORD WINAPI WatchScanner(void*) {
    WaitForSingleObject(g.scanner, INFINITE);
    End(0);
}

// The code of each exception the DSP raises on the threads that call its entries, first
// thing, before any handler: the last one before an entry's guard caught it is the fault.
// Informational codes (debug output, thread names) end no call and are not kept.
LONG CALLBACK NoteException(EXCEPTION_POINTERS* e) {
    const DWORD code = e && e->ExceptionRecord ? e->ExceptionRecord->ExceptionCode : 0;
    if ((code >> 30) == 1) return EXCEPTION_CONTINUE_SEARCH;
    const DWORD self = GetCurrentThreadId();
    if (self == g.mainThread) {
        g.mainException = code;
    } else if (self == g.audioThread) {
        g.audioException = code;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// What no guard catches (a thread of the DSP's own that faults) ends the probe, reported.
LONG WINAPI EndOnUnhandled(EXCEPTION_POINTERS* e) {
    const DWORD code = e && e->ExceptionRecord ? e->ExceptionRecord->ExceptionCode : 1;
    Line("unhandled").Hex(code).Send();
    End(code);
}

// ---- listing ----

// Lists the library as a host lists it for the user, on the module's loading code: the
// export, the header and its getter asked for 0, 1, ... until it answers null, each call
// under the guard. False when it is no DSP (reported).
bool List(int* count) {
    Enter(-1, kList);
    const wchar_t* path = g.slot.path;
    WinampWindow* window = CreateWinampWindow(nullptr, path);
    DspLibrary* library = LoadDspLibrary(path);
    const DWORD error = GetLastError();
    if (!library) {
        CloseWinampWindowAndFree(window, nullptr);
        Line("nodsp").Text("cannot-load").Number(error).Send();
        return false;
    }
    const HMODULE handle = DspLibraryHandle(library);
    WinampWindowServes(window, handle);
    // Served as a load serves it: a getter may read its settings.
    RedirectedLibrary* served =
        RedirectImports(handle, path, g.slot.settings, WinampWindowHandle(window));
    auto getHeader = reinterpret_cast<DspGetHeaderExport>(
        reinterpret_cast<void*>(GetProcAddress(handle, kDspHeaderExport)));
    bool listed = false;
    if (!getHeader) {
        Line("nodsp").Text("no-export").Send();
    } else {
        DspHeader* header = nullptr;
        int version = 0;
        DspModuleGetter getModule = nullptr;
        char text[kModuleTextBytes] = "";
        g.mainException = 0;
        const bool returned = CallIntoDsp([&] {
            header = getHeader();
            if (!header) return;
            version = header->version;
            getModule = header->getModule;
            const char* d = header->description;
            size_t n = 0;
            while (d && d[n] && n < sizeof text - 1) {
                text[n] = d[n];
                ++n;
            }
            text[n] = 0;
        });
        if (!returned) {
            Line("nodsp").Text("header-faulted").Number(0).Hex(g.mainException).Send();
        } else if (!header || !getModule) {
            Line("nodsp").Text("no-header").Send();
        } else {
            Line("library").Hex(static_cast<uint32_t>(version)).Text(text).Send();
            int n = 0;
            bool faulted = false;
            for (; n < kMaxDspModules; ++n) {
                DspModule* m = nullptr;
                text[0] = 0;
                g.mainException = 0;
                if (!CallIntoDsp([&] {
                        m = getModule(n);
                        const char* d = m ? m->description : nullptr;
                        size_t k = 0;
                        while (d && d[k] && k < sizeof text - 1) {
                            text[k] = d[k];
                            ++k;
                        }
                        text[k] = 0;
                    })) {
                    faulted = true;
                    break;
                }
                if (!m) break;
                Line("module").Number(n).Text(text).Send();
            }
            if (faulted) {
                // As for Quillon's module menu: a getter that faults makes the library unusable.
                Line("nodsp").Text("module-faulted").Number(n).Hex(g.mainException).Send();
            } else if (n == 0) {
                Line("nodsp").Text("no-module").Send();
            } else {
                Line("listed").Number(n).Send();
                *count = n;
                listed = true;
            }
        }
    }
    const bool handedOut = RestoreImports(served);
    if (!CloseWinampWindowAndFree(window, library)) LibraryStaysMapped(handle, handedOut);
    NoteSettings();
    return listed;
}

// ---- one module ----

// The test signal of refhost/quillon-host.cpp's render, as 16-bit stereo: two notes a fifth
// apart with a slow swell.
void TestBlock(int64_t first, short* out) {
    const double twoPi = 6.283185307179586;
    for (int k = 0; k < kProbeBlockFrames; ++k) {
        const double t = double(first + k) / kProbeSampleRate;
        const double swell = 0.35 + 0.15 * std::sin(twoPi * 0.5 * t);
        out[2 * k] = static_cast<short>(std::lrint(swell * std::sin(twoPi * 220.0 * t) * 32767));
        out[2 * k + 1] =
            static_cast<short>(std::lrint(swell * std::sin(twoPi * 330.0 * t) * 32767));
    }
}

struct Blocks {
    int module;
    int count;
    // What came back.
    int asked = 0, fewer = 0, more = 0;
    int changed = 0, unchanged = 0, silent = 0;
    double totalUs = 0, maxUs = 0;
    bool faulted = false;
};

// Runs the test signal through the module, a block at a time, as the host's audio thread
// would: inside the block's pass of the gate, under the block's float state. [audio thread]
DWORD WINAPI RunBlocks(void* param) {
    Blocks& r = *static_cast<Blocks*>(param);
    g.audioThread = GetCurrentThreadId();
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    constexpr int n = kProbeBlockFrames;
    static short input[2 * n];
    static short data[4 * n];  // the 2x room a DSP may write
    for (int b = 0; b < r.count; ++b) {
        TestBlock(int64_t(b) * n, input);
        memcpy(data, input, sizeof input);
        memset(data + 2 * n, 0, sizeof data - sizeof input);
        InterlockedExchange(&g.entry, kSample);
        Line("enter").Number(r.module).Text("sample").Number(b).Send();
        int result = n;
        bool returned = true;
        LARGE_INTEGER t0, t1;
        {
            BlockLock hold(g.slot);
            DspModule* m = g.slot.module;
            if (!m) break;
            BlockFloatState fp;
            g.audioException = 0;
            QueryPerformanceCounter(&t0);
            returned = g.slot.RunSamples(m, data, n, kProbeSampleRate, fp, &result);
            QueryPerformanceCounter(&t1);
        }
        if (!returned) {
            Line("faulted").Number(r.module).Text("sample").Hex(g.audioException).Number(b).Send();
            r.faulted = true;
            return 0;
        }
        const double us = double(t1.QuadPart - t0.QuadPart) * 1e6 / double(frequency.QuadPart);
        r.totalUs += us;
        if (us > r.maxUs) r.maxUs = us;
        if (result == n) {
            ++r.asked;
        } else if (result < n) {
            ++r.fewer;
        } else {
            ++r.more;
        }
        const int frames = result < 0 ? 0 : result > 2 * n ? 2 * n : result;
        bool quiet = true;
        for (int i = 0; i < 2 * frames && quiet; ++i) quiet = data[i] == 0;
        if (quiet) {
            ++r.silent;
        } else if (result == n && memcmp(data, input, sizeof input) == 0) {
            ++r.unchanged;
        } else {
            ++r.changed;
        }
    }
    const int ran = r.asked + r.fewer + r.more;
    Line("blocks")
        .Number(r.module)
        .Number(ran)
        .Number(r.asked)
        .Number(r.fewer)
        .Number(r.more)
        .Number(r.changed)
        .Number(r.unchanged)
        .Number(r.silent)
        .Decimal(ran ? r.totalUs / ran : 0)
        .Decimal(r.maxUs)
        .Send();
    return 0;
}

// Runs `blocks(param)` on an audio thread of its own until it returns, while this thread,
// the DSP's UI thread, answers its windows' messages, as the host's UI thread does while its
// audio thread plays.
void RunOnAudioThread(LPTHREAD_START_ROUTINE blocks, void* param) {
    HANDLE thread = CreateThread(nullptr, 0, blocks, param, 0, nullptr);
    if (!thread) End(1);
    for (;;) {
        const DWORD w = MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_ALLINPUT);
        if (w != WAIT_OBJECT_0 + 1) break;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    CloseHandle(thread);
}

void PlayTestSignal(int module) {
    Blocks r;
    r.module = module;
    const double blocks = std::ceil(g.seconds * kProbeSampleRate / kProbeBlockFrames);
    r.count = blocks < 1 ? 1 : blocks > 1e8 ? 100000000 : static_cast<int>(blocks);
    RunOnAudioThread(RunBlocks, &r);
}

// Defined with the check, below.
void CheckDepth(int module, const char* text, size_t length);

// Whether the module is still loaded: an entry that faulted unloads it.
bool ModuleLoaded() {
    SlotLock hold(g.slot);
    return g.slot.module != nullptr;
}

void RunModule(int i) {
    Enter(i, kLoad);
    bool loaded, wentThrough = false;
    {
        SlotLock hold(g.slot);
        g.slot.moduleIndex = i;
        loaded = g.slot.LoadModule();
    }
    if (!loaded) {
        Line("notloaded").Number(i).Send();
    } else {
        Line("loaded").Number(i).Send();
        NoteSettings();
        Enter(i, kInit);
        int answer = 0;
        bool alive;
        {
            SlotLock hold(g.slot);
            g.mainException = 0;
            g.slot.InitialiseModule(&answer);
            alive = g.slot.module != nullptr;
        }
        if (alive) {
            Line("init").Number(i).Number(answer).Send();
        } else {
            Line("faulted").Number(i).Text("init").Hex(g.mainException).Send();
        }
        NoteSettings();
        if (alive) {
            PlayTestSignal(i);
            NoteSettings();
        }
        if (ModuleLoaded()) {
            Enter(i, kQuit);
            bool returned;
            {
                SlotLock hold(g.slot);
                g.mainException = 0;
                returned = g.slot.UnloadModule();
            }
            if (returned) {
                Line("quit").Number(i).Send();
                wentThrough = true;
            } else {
                Line("faulted").Number(i).Text("quit").Hex(g.mainException).Send();
            }
        }
    }
    NoteSettings();
    InterlockedExchange(&g.entry, kNoEntry);
    // Whether it takes 24-bit samples, with the settings it reads from where it keeps them;
    // asked of a module whose own run went through.
    if (wentThrough) CheckDepth(i, nullptr, 0);
    Line("done").Number(i).Send();
}


// ---- the check of 24-bit samples ----

// One run of the check's test signal through a fresh instance of the module, at one depth.
struct DepthRun {
    int module;
    int bits;
    bool loaded = false, faulted = false;
    // Per block, the frames it returned (limited to 0 .. twice the block), and those frames
    // as 16-bit values (reduced from 24 bits toward zero, as the conversion to 16 bits does).
    int results[depth::kCheckBlocks] = {};
    short* frames = nullptr;  // kCheckBlocks blocks of 2 * kProbeBlockFrames frames
    bool unchanged = true;    // every block came back whole and as it went in
};

// The check's test signal, the one of TestBlock as floats, at 16 or 24 bits: truncated
// toward zero, as the module converts the host's floats.
void DepthTestBlock(int64_t first, int bits, uint8_t* out) {
    const double twoPi = 6.283185307179586;
    for (int k = 0; k < kProbeBlockFrames; ++k) {
        const double t = double(first + k) / kProbeSampleRate;
        const double swell = 0.35 + 0.15 * std::sin(twoPi * 0.5 * t);
        const float x[2] = {float(swell * std::sin(twoPi * 220.0 * t)),
                            float(swell * std::sin(twoPi * 330.0 * t))};
        for (int c = 0; c < 2; ++c) {
            if (bits == 24) {
                const int32_t v = static_cast<int32_t>(x[c] * 8388608.0f);
                uint8_t* at = out + 6 * k + 3 * c;
                at[0] = static_cast<uint8_t>(v);
                at[1] = static_cast<uint8_t>(v >> 8);
                at[2] = static_cast<uint8_t>(v >> 16);
            } else {
                const short v = static_cast<short>(static_cast<int32_t>(x[c] * 32768.0f));
                memcpy(out + 4 * k + 2 * c, &v, 2);
            }
        }
    }
}

DWORD WINAPI RunDepthBlocks(void* param) {
    DepthRun& r = *static_cast<DepthRun*>(param);
    g.audioThread = GetCurrentThreadId();
    constexpr int n = kProbeBlockFrames;
    const int frameBytes = r.bits == 24 ? 6 : 4;
    // Room for twice the block, and for DSPs that read a fixed 576 frames whatever it is.
    static uint8_t input[6 * n], data[6 * 4 * n];
    for (int b = 0; b < depth::kCheckBlocks; ++b) {
        DepthTestBlock(int64_t(b) * n, r.bits, input);
        memset(data, 0, sizeof data);
        memcpy(data, input, frameBytes * n);
        Line("check").Number(r.module).Number(r.bits).Text("sample").Number(b).Send();
        int result = n;
        bool returned;
        {
            BlockLock hold(g.slot);
            DspModule* m = g.slot.module;
            if (!m) return 0;
            BlockFloatState fp;
            returned = g.slot.RunSamples(m, reinterpret_cast<short*>(data), n, kProbeSampleRate,
                                         fp, &result);
        }
        if (!returned) {
            r.faulted = true;
            return 0;
        }
        const int frames = result < 0 ? 0 : result > 2 * n ? 2 * n : result;
        r.results[b] = frames;
        if (frames != n || memcmp(data, input, frameBytes * n) != 0) r.unchanged = false;
        short* to = r.frames + static_cast<size_t>(b) * 4 * n;
        for (int i = 0; i < 2 * frames; ++i) {
            if (r.bits == 24) {
                const uint8_t* at = data + 3 * i;
                const int32_t v =
                    static_cast<int32_t>(uint32_t(at[0]) << 8 | uint32_t(at[1]) << 16 |
                                         uint32_t(at[2]) << 24) >> 8;
                to[i] = static_cast<short>(v / 256);
            } else {
                memcpy(&to[i], data + 2 * i, 2);
            }
        }
    }
    return 0;
}

// Loads a fresh instance of module `module` with the settings `text`, initialises it, runs
// the check's signal through it at `bits` on an audio thread of its own (this thread, the
// DSP's UI thread, answering its windows meanwhile) and quits it. Each entry is announced, so
// that the one that hangs is known.
void RunDepth(DepthRun& r, const char* text, size_t length) {
    auto enter = [&](const char* entry) {
        InterlockedExchange(&g.module, r.module);
        Line("check").Number(r.module).Number(r.bits).Text(entry).Send();
    };
    SettingsStore* store = SettingsStore::CreateFresh();
    if (store && length) {
        SettingsTable read;
        uint32_t items = 0;
        if (read.Read(text, length, &items)) store->Replace(text, length, items);
    }
    SettingsStore* previous;
    {
        SlotLock hold(g.slot);
        previous = store ? g.slot.ReplaceSettings(store) : nullptr;
    }
    InterlockedExchange(&g.checkBits, r.bits);
    enter("load");
    {
        SlotLock hold(g.slot);
        g.slot.moduleIndex = r.module;
        g.slot.bits = r.bits;
        r.loaded = g.slot.LoadModule();
    }
    if (r.loaded) {
        enter("init");
        bool alive;
        {
            SlotLock hold(g.slot);
            g.slot.InitialiseModule();
            alive = g.slot.module != nullptr;
        }
        if (alive) {
            InterlockedExchange(&g.checkSampling, 1);
            RunOnAudioThread(RunDepthBlocks, &r);
            InterlockedExchange(&g.checkSampling, 0);
        } else {
            r.faulted = true;
        }
        if (ModuleLoaded()) {
            enter("quit");
            SlotLock hold(g.slot);
            if (!g.slot.UnloadModule()) r.faulted = true;
        }
    }
    InterlockedExchange(&g.checkBits, 0);
    {
        SlotLock hold(g.slot);
        g.slot.bits = 16;
        if (previous) previous = g.slot.ReplaceSettings(previous);
    }
    if (previous) previous->Release();  // the run's own store
}

// What the two runs show, in this order: the 24-bit run broke; it handed the audio back
// untouched where the 16-bit run changed it; neither changed anything; they returned other
// frame counts; they disagree by more than kAgreeWithin steps anywhere.
depth::Finding Compare(const DepthRun& at16, const DepthRun& at24, LONG dialogs) {
    using depth::Finding;
    if (!at16.loaded) return Finding::kNotLoaded;
    if (at16.faulted) return Finding::kFailsAt16;
    if (!at24.loaded || at24.faulted) return Finding::kFaults;
    if (dialogs > 0) return Finding::kDialog;
    if (at24.unchanged && !at16.unchanged) return Finding::kUntouched;
    if (at24.unchanged && at16.unchanged) return Finding::kSame;
    for (int b = 0; b < depth::kCheckBlocks; ++b) {
        if (at16.results[b] != at24.results[b]) return Finding::kCounts;
    }
    for (int b = 0; b < depth::kCheckBlocks; ++b) {
        const size_t from = static_cast<size_t>(b) * 4 * kProbeBlockFrames;
        for (int i = 0; i < 2 * at16.results[b]; ++i) {
            const int apart = at16.frames[from + i] - at24.frames[from + i];
            if (apart > depth::kAgreeWithin || apart < -depth::kAgreeWithin) return Finding::kNoise;
        }
    }
    return Finding::kTakes;
}

// The check of module `module` with the settings `text`, reported as a `depth` line.
void CheckDepth(int module, const char* text, size_t length) {
    const size_t samples = static_cast<size_t>(depth::kCheckBlocks) * 4 * kProbeBlockFrames;
    DepthRun at16, at24;
    at16.module = at24.module = module;
    at16.bits = 16;
    at24.bits = 24;
    at16.frames = new (std::nothrow) short[samples];
    at24.frames = new (std::nothrow) short[samples];
    if (!at16.frames || !at24.frames) End(1);
    RunDepth(at16, text, length);
    if (at16.loaded && !at16.faulted) {
        InterlockedExchange(&g.dialogsAt24, 0);
        RunDepth(at24, text, length);
    }
    const depth::Finding f = Compare(at16, at24, g.dialogsAt24);
    Line("depth").Number(module).Text(depth::InfoOf(f).word).Send();
    delete[] at16.frames;
    delete[] at24.frames;
}

// The settings the depth mode runs the DSP with: `folder`\settings.txt, the store's text.
char* ReadSettingsFile(const wchar_t* folder, size_t* length) {
    *length = 0;
    wchar_t path[kRoom];
    if (swprintf(path, kRoom, L"%ls\\settings.txt", folder) < 0) return nullptr;
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return nullptr;
    LARGE_INTEGER size = {};
    char* text = nullptr;
    if (GetFileSizeEx(f, &size) && size.QuadPart > 0 && size.QuadPart < (16 << 20)) {
        text = new (std::nothrow) char[static_cast<size_t>(size.QuadPart)];
        DWORD got = 0;
        if (text && ReadFile(f, text, static_cast<DWORD>(size.QuadPart), &got, nullptr) &&
            got == size.QuadPart) {
            *length = got;
        } else {
            delete[] text;
            text = nullptr;
        }
    }
    CloseHandle(f);
    return text;
}

bool Number(const wchar_t* text, long* value) {
    if (!*text) return false;
    for (const wchar_t* p = text; *p; ++p) {
        if (!iswdigit(*p)) return false;
    }
    *value = wcstol(text, nullptr, 10);
    return true;
}

// The probe's own folder for what it would otherwise leave in the user's: APPDATA (the
// Winamp folder named to DSPs) and TEMP (private copies of the library).
bool UseFolder(const wchar_t* root) {
    wchar_t appData[kRoom], temp[kRoom];
    if (swprintf(appData, kRoom, L"%ls\\AppData", root) < 0 ||
        swprintf(temp, kRoom, L"%ls\\Temp", root) < 0) {
        return false;
    }
    CreateDirectoryW(appData, nullptr);
    CreateDirectoryW(temp, nullptr);
    return SetEnvironmentVariableW(L"APPDATA", appData) && SetEnvironmentVariableW(L"TEMP", temp) &&
           SetEnvironmentVariableW(L"TMP", temp);
}

}  // namespace

namespace {

// What both modes do first: the pipe and the scan's (or the host's) process from the command
// line, this program's error mode and exception notes, its own folder, the watch, the
// watcher threads, and the slot on the library `library`. False on a bad argument.
bool Prepare(const wchar_t* pipeText, const wchar_t* scannerText, const wchar_t* folder,
             const wchar_t* library) {
    long pipe = 0, scanner = 0;
    if (!Number(pipeText, &pipe) || !Number(scannerText, &scanner)) return false;
    const size_t pathUnits = wcslen(library);
    if (pathUnits == 0 || pathUnits >= kPathUnits) return false;
    g.pipe = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(pipe));
    g.scanner = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(scanner));

    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(EndOnUnhandled);
    g.mainThread = GetCurrentThreadId();
    AddVectoredExceptionHandler(1, NoteException);
    if (!UseFolder(folder)) return false;
    SetProbeWatch(&kWatch);

    HANDLE threads[2] = {CreateThread(nullptr, 0, WatchScanner, nullptr, 0, nullptr),
                         CreateThread(nullptr, 0, WatchDialogs, nullptr, 0, nullptr)};
    for (HANDLE t : threads) {
        if (!t) return false;
        CloseHandle(t);
    }

    WinampEffectMade();
    ServedEffectMade();
    g.slot.ResetSlot();
    g.slot.mainWindow = nullptr;  // no host: the Winamp window is owned by nothing
    GetFullPathNameW(library, kPathUnits, g.slot.path, nullptr);
    if (!g.slot.path[0]) wcscpy(g.slot.path, library);
    wchar_t* name = nullptr;
    const DWORD n = GetFullPathNameW(g.slot.path, kRoom, g.libraryFolder, &name);
    if (n > 0 && n < kRoom && name && name > g.libraryFolder) name[-1] = 0;
    return true;
}

}  // namespace

int RunProbe(int argc, wchar_t** argv) {
    if (argc != 7) return 2;
    long first = 0, modules = 0;
    if (!Number(argv[3], &first) || !Number(argv[4], &modules) || first > modules ||
        modules > kMaxDspModules) {
        return 2;
    }
    wchar_t* end = nullptr;
    g.seconds = wcstod(argv[5], &end);
    if (!end || *end || !(g.seconds > 0) || g.seconds > 86400) return 2;
    if (!Prepare(argv[0], argv[1], argv[2], argv[6])) return 2;

    Line("probe").Number(kProbeVersion).Send();
    int count = static_cast<int>(modules);
    if (modules == 0 && !List(&count)) End(0);
    for (int i = static_cast<int>(first); i < count; ++i) RunModule(i);
    Line("end").Send();
    // The DSP's own threads and windows, and a library kept mapped, go with the process.
    End(0);
}

int RunDepthProbe(int argc, wchar_t** argv) {
    if (argc != 5) return 2;
    long module = 0;
    if (!Number(argv[3], &module) || module >= kMaxDspModules) return 2;
    if (!Prepare(argv[0], argv[1], argv[2], argv[4])) return 2;
    size_t length = 0;
    char* text = ReadSettingsFile(argv[2], &length);
    Line("probe").Number(kProbeVersion).Send();
    CheckDepth(static_cast<int>(module), text, length);
    delete[] text;
    Line("end").Send();
    End(0);
}
