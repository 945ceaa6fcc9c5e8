#include "winamp/WinampWindow.h"

#include <climits>
#include <cwchar>
#include <new>

#include "base/ExclusiveLock.h"
#include "base/GuardedCall.h"
#include "base/ProbeWatch.h"
#include "settings/SettingsFolder.h"
#include "winamp/WinampIpc.h"

// One per loaded DSP, in the list of windows from its creation until it is destroyed: with
// its DSP's unload, or, for a DSP that faulted, when the window thread ends.
struct WinampWindow {
    HWND hwnd = nullptr;
    HWND hostMain = nullptr;
    HMODULE library = nullptr;  // the DSP's, once mapped
    WinampPlayback playback;
    // GETPLUGINDIRECTORY(W): the folder of the library the user chose, no trailing '\'.
    char pluginDirectoryA[2 * MAX_PATH];
    wchar_t pluginDirectoryW[2 * MAX_PATH];
    WinampWindow* next = nullptr;
};

namespace {

constexpr size_t kTextRoom = 2 * MAX_PATH;

// Requests the control window takes on the window thread; lParam is the WinampWindow.
constexpr UINT kCreateWindow = WM_APP + 1;
constexpr UINT kDestroyWindow = WM_APP + 2;
constexpr UINT kEndThread = WM_APP + 3;
// Sent to a frame: destroy yourself, on your own thread.
constexpr UINT kCloseFrame = WM_APP + 4;

constexpr wchar_t kControlClass[] = L"QuillonWinampControl";
constexpr wchar_t kFrameClass[] = L"QuillonEmbedFrame";

// How long a request may take before its asker gives up: the window thread may be inside a
// DSP's hook, a frame's thread may not be pumping messages.
constexpr UINT kRequestMs = 5000;
constexpr UINT kCloseFrameMs = 2000;
constexpr DWORD kThreadEndMs = 10000;

// A frame the embed function made, from its making until it is destroyed.
struct Frame {
    HWND hwnd;
    DWORD thread;
    WinampWindow* owner;  // the DSP's window; none when the caller was not known
    Frame* next;
};

// The window thread and the effects that keep it. Guarded by gServiceLock, held across a
// start and an end of the thread so that neither overlaps the other.
SRWLOCK gServiceLock = SRWLOCK_INIT;
int gEffects = 0;
HANDLE gThread = nullptr;
HWND gControl = nullptr;
HINSTANCE gInstance = nullptr;

// The windows and frames alive. Guarded by gListLock, never held while a window is made or
// destroyed or a message is sent.
SRWLOCK gListLock = SRWLOCK_INIT;
WinampWindow* gWindows = nullptr;
Frame* gFrames = nullptr;

class ListLock : public ExclusiveLock {
public:
    ListLock() : ExclusiveLock(gListLock) {}
};

// The folder of the library `path` names, no trailing backslash.
void SetPluginDirectory(WinampWindow* w, const wchar_t* path) {
    w->pluginDirectoryW[0] = 0;
    wchar_t* name = nullptr;
    const DWORD n = GetFullPathNameW(path, kTextRoom, w->pluginDirectoryW, &name);
    if (n == 0 || n >= kTextRoom || !name) {
        w->pluginDirectoryW[0] = 0;
    } else {
        *name = 0;
        const size_t len = wcslen(w->pluginDirectoryW);
        // "C:\" keeps its backslash: a drive's root is not "C:".
        if (len > 3 && w->pluginDirectoryW[len - 1] == L'\\') w->pluginDirectoryW[len - 1] = 0;
    }
    PathToAnsi(w->pluginDirectoryW, w->pluginDirectoryA, kTextRoom);
}

// The DSP's window whose library holds `address`: who called the embed function.
WinampWindow* WindowOfCaller(const void* address) {
    HMODULE caller = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(address), &caller)) {
        return nullptr;
    }
    ListLock hold;
    for (WinampWindow* w = gWindows; w; w = w->next) {
        if (w->library == caller) return w;
    }
    return nullptr;
}

// A plain resizable frame at the rectangle asked for, owned by the host's main window and
// titled as the DSP sets it, made on the calling thread: the DSP puts windows of its own
// inside it from there.
HWND MakeFrame(EmbedWindowState* state, WinampWindow* owner) {
    RECT r = {};
    if (!state || !GuardedCall([&] { r = state->r; })) return nullptr;
    HWND hostMain = owner ? owner->hostMain : nullptr;
    int width = r.right - r.left, height = r.bottom - r.top;
    int x = r.left, y = r.top;
    if (width <= 0 || height <= 0) {
        x = y = width = height = CW_USEDEFAULT;
    }
    HWND frame = CreateWindowExW(0, kFrameClass, L"", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, x, y,
                                 width, height, hostMain, nullptr, gInstance, nullptr);
    if (!frame) return nullptr;
    Frame* f = new (std::nothrow) Frame{frame, GetCurrentThreadId(), owner, nullptr};
    if (!f) {
        DestroyWindow(frame);
        return nullptr;
    }
    {
        ListLock hold;
        f->next = gFrames;
        gFrames = f;
    }
    if (!GuardedCall([&] { state->me = frame; })) {
        DestroyWindow(frame);
        return nullptr;
    }
    return frame;
}

extern "C" HWND __cdecl EmbedWindow(EmbedWindowState* state) {
    return MakeFrame(state, WindowOfCaller(__builtin_return_address(0)));
}

LRESULT Answer(WinampWindow* w, WPARAM wp, LPARAM code) {
    static const char kEmpty[] = "";
    static const wchar_t kEmptyW[] = L"";
    switch (code) {
        case kIpcGetVersion:
            return kWinampVersion;
        case kIpcGetVersionString:
            return reinterpret_cast<LRESULT>(kWinampVersionText);
        case kIpcIsPlaying:
            return 1;  // a DSP is only called while audio plays
        case kIpcGetOutputTime: {
            if (wp == 1 || wp == 2) return -1;  // no track length
            if (wp != 0) return 0;
            const long long frames = w->playback.Frames();
            const int32_t rate = w->playback.rate.load(std::memory_order_relaxed);
            if (rate <= 0) return 0;
            const long long ms = frames * 1000 / rate;
            return static_cast<LRESULT>(ms > INT_MAX ? INT_MAX : ms);
        }
        case kIpcGetListLength:
        case kIpcGetListPos:
            return 0;
        case kIpcGetPlaylistFile:
        case kIpcGetPlaylistTitle:
            return reinterpret_cast<LRESULT>(kEmpty);
        case kIpcGetPlaylistTitleW:
        case kIpcGetPlaylistFileW:
            return reinterpret_cast<LRESULT>(kEmptyW);
        case kIpcGetIniFile:
            return reinterpret_cast<LRESULT>(SettingsFolder().iniFileA);
        case kIpcGetIniFileW:
            return reinterpret_cast<LRESULT>(SettingsFolder().iniFileW);
        case kIpcGetIniDirectory:
            return reinterpret_cast<LRESULT>(SettingsFolder().directoryA);
        case kIpcGetIniDirectoryW:
            return reinterpret_cast<LRESULT>(SettingsFolder().directoryW);
        case kIpcGetPluginDirectory:
            return reinterpret_cast<LRESULT>(w->pluginDirectoryA);
        case kIpcGetPluginDirectoryW:
            return reinterpret_cast<LRESULT>(w->pluginDirectoryW);
        case kIpcGetDialogBoxParent:
            return reinterpret_cast<LRESULT>(w->hostMain);
        case kIpcGetEmbedInterface:
            if (wp == 0) {
                EmbedWindowFunction embed = EmbedWindow;
                return reinterpret_cast<LRESULT>(embed);
            }
            return reinterpret_cast<LRESULT>(MakeFrame(reinterpret_cast<EmbedWindowState*>(wp), w));
        default:
            // A probe notes what a DSP asks that Quillon has no answer for; the DSP gets 0.
            if (const ProbeWatch* watch = CurrentProbeWatch()) {
                if (watch->unansweredQuery) watch->unansweredQuery(code);
            }
            return 0;
    }
}

// The "Winamp v1.x" window procedure, ANSI. [window thread]
LRESULT CALLBACK WinampProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        SetWindowLongPtrA(hwnd, 0,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTA*>(lp)->lpCreateParams));
    }
    WinampWindow* w = reinterpret_cast<WinampWindow*>(GetWindowLongPtrA(hwnd, 0));
    if (msg == kWinampIpcMessage && w) return Answer(w, wp, lp);
    // Winamp would quit; this window goes only with its DSP.
    if (msg == WM_CLOSE) return 0;
    if (msg == WM_NCDESTROY) SetWindowLongPtrA(hwnd, 0, 0);
    return DefWindowProcA(hwnd, msg, wp, lp);
}

LRESULT CALLBACK FrameProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kCloseFrame) {
        DestroyWindow(hwnd);
        return 0;
    }
    if (msg == WM_NCDESTROY) {
        ListLock hold;
        for (Frame** p = &gFrames; *p; p = &(*p)->next) {
            if ((*p)->hwnd == hwnd) {
                Frame* gone = *p;
                *p = gone->next;
                delete gone;
                break;
            }
        }
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

void Unlink(WinampWindow* w) {
    ListLock hold;
    for (WinampWindow** p = &gWindows; *p; p = &(*p)->next) {
        if (*p == w) {
            *p = w->next;
            return;
        }
    }
}

// Destroys a frame on its own thread; false when it is still there after the wait.
//
// The DSP's windows inside may belong to other threads than the frame's, and a window of
// another thread goes with its parent only when its own thread gets to it. So those of the
// calling thread are destroyed here first, and the frame counts as closed only when every
// window that was inside it is gone too.
struct Inside {
    static constexpr int kRoom = 256;
    HWND windows[kRoom];
    int count = 0;
    bool more = false;  // there were more than it holds: they cannot all be checked
};

BOOL CALLBACK CollectInside(HWND w, LPARAM inside) {
    Inside* in = reinterpret_cast<Inside*>(inside);
    if (in->count == Inside::kRoom) {
        in->more = true;
        return FALSE;
    }
    in->windows[in->count++] = w;
    return TRUE;
}

bool CloseFrame(HWND frame, DWORD thread) {
    Inside inside;
    EnumChildWindows(frame, CollectInside, reinterpret_cast<LPARAM>(&inside));
    const DWORD self = GetCurrentThreadId();
    for (int i = 0; i < inside.count; ++i) {
        if (GetWindowThreadProcessId(inside.windows[i], nullptr) == self) {
            DestroyWindow(inside.windows[i]);
        }
    }
    if (thread == self) {
        DestroyWindow(frame);
    } else {
        DWORD_PTR result = 0;
        SendMessageTimeoutW(frame, kCloseFrame, 0, 0, SMTO_NORMAL | SMTO_ABORTIFHUNG, kCloseFrameMs,
                            &result);
    }
    if (IsWindow(frame) || inside.more) return false;
    for (int i = 0; i < inside.count; ++i) {
        if (IsWindow(inside.windows[i])) return false;
    }
    return true;
}

// Closes the frames `owner` made (all of them for none); false when one stayed.
bool CloseFrames(WinampWindow* owner, bool all) {
    bool closed = true;
    for (;;) {
        HWND frame = nullptr;
        DWORD thread = 0;
        {
            ListLock hold;
            for (Frame* f = gFrames; f; f = f->next) {
                if ((all || f->owner == owner) && f->thread != 0) {
                    frame = f->hwnd;
                    thread = f->thread;
                    f->thread = 0;  // tried once
                    break;
                }
            }
        }
        if (!frame) break;
        if (!CloseFrame(frame, thread)) {
            closed = false;
            // Left behind: it no longer counts as the DSP's, and when this module may be
            // unloaded its procedure becomes the system's.
            ListLock hold;
            for (Frame* f = gFrames; f; f = f->next) {
                if (f->hwnd == frame) f->owner = nullptr;
            }
        }
    }
    return closed;
}

// ---- what of a library is still open ----

struct LibraryImage {
    const BYTE* base;
    size_t size;
    HMODULE library;
    bool found;

    bool Holds(LONG_PTR p) const {
        const BYTE* at = reinterpret_cast<const BYTE*>(p);
        return at >= base && at < base + size;
    }
    void Check(HWND w) {
        if (found) return;
        if (reinterpret_cast<HMODULE>(GetClassLongPtrW(w, GCLP_HMODULE)) == library ||
            Holds(GetClassLongPtrW(w, GCLP_WNDPROC)) || Holds(GetWindowLongPtrW(w, GWLP_WNDPROC)) ||
            Holds(GetWindowLongPtrA(w, GWLP_WNDPROC))) {
            found = true;
            return;
        }
        wchar_t cls[16];
        if (GetClassNameW(w, cls, 16) && wcscmp(cls, L"#32770") == 0 &&
            Holds(GetWindowLongPtrW(w, DWLP_DLGPROC))) {
            found = true;
        }
    }
};

BOOL CALLBACK CheckChild(HWND w, LPARAM image) {
    reinterpret_cast<LibraryImage*>(image)->Check(w);
    return !reinterpret_cast<LibraryImage*>(image)->found;
}

BOOL CALLBACK CheckTopLevel(HWND w, LPARAM image) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid != GetCurrentProcessId()) return TRUE;
    CheckChild(w, image);
    EnumChildWindows(w, CheckChild, image);
    return !reinterpret_cast<LibraryImage*>(image)->found;
}

// No window of this process, top-level, child or message-only, on any thread, has a class
// of the library's or a procedure in its code.
bool LibraryWindowsGone(HMODULE library) {
    if (!library) return true;
    const BYTE* base = reinterpret_cast<const BYTE*>(library);
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    LibraryImage image{base, nt->OptionalHeader.SizeOfImage, library, false};
    const LPARAM p = reinterpret_cast<LPARAM>(&image);
    EnumWindows(CheckTopLevel, p);
    for (HWND w = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, nullptr); w && !image.found;
         w = FindWindowExW(HWND_MESSAGE, w, nullptr, nullptr)) {
        CheckTopLevel(w, p);
    }
    return !image.found;
}

// ---- the window thread ----

// Ends the thread's windows: those left by DSPs that faulted, frames on it and (as far as their threads
// allow) elsewhere; a frame that stays gets the system's procedure, so that no code of this
// module runs for it once the module may be unloaded. [window thread]
void EndWindows() {
    for (;;) {
        WinampWindow* w;
        {
            ListLock hold;
            w = gWindows;
            if (w) gWindows = w->next;
        }
        if (!w) break;
        if (w->hwnd) DestroyWindow(w->hwnd);
        delete w;
    }
    CloseFrames(nullptr, true);
    ListLock hold;
    for (Frame* f = gFrames; f;) {
        Frame* next = f->next;
        SetWindowLongPtrW(f->hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcW));
        delete f;
        f = next;
    }
    gFrames = nullptr;
}

LRESULT CALLBACK ControlProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    WinampWindow* w = reinterpret_cast<WinampWindow*>(lp);
    switch (msg) {
        case kCreateWindow:
            w->hwnd = CreateWindowExA(0, kWinampWindowClass, "Winamp", WS_OVERLAPPEDWINDOW, 0, 0,
                                      320, 120, w->hostMain, nullptr, gInstance, w);
            return w->hwnd != nullptr;
        case kDestroyWindow:
            if (w->hwnd) DestroyWindow(w->hwnd);
            w->hwnd = nullptr;
            return 1;
        case kEndThread:
            EndWindows();
            DestroyWindow(hwnd);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

struct ThreadStart {
    HMODULE self;   // a reference that keeps this module mapped while the thread runs
    HANDLE ready;
    bool ok;
};

DWORD WINAPI WindowThread(void* param) {
    ThreadStart* start = static_cast<ThreadStart*>(param);
    HMODULE self = start->self;
    WNDCLASSA winamp = {};
    winamp.lpfnWndProc = WinampProc;
    winamp.cbWndExtra = sizeof(void*);
    winamp.hInstance = gInstance;
    winamp.lpszClassName = kWinampWindowClass;
    WNDCLASSW control = {};
    control.lpfnWndProc = ControlProc;
    control.hInstance = gInstance;
    control.lpszClassName = kControlClass;
    WNDCLASSW frame = {};
    frame.lpfnWndProc = FrameProc;
    frame.hInstance = gInstance;
    frame.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    frame.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    frame.lpszClassName = kFrameClass;
    RegisterClassA(&winamp);
    RegisterClassW(&control);
    RegisterClassW(&frame);
    gControl = CreateWindowExW(0, kControlClass, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               gInstance, nullptr);
    start->ok = gControl != nullptr;
    SetEvent(start->ready);  // `start` is the starter's, gone from here on
    if (gControl) {
        MSG msg;
        bool running = true;
        while (running) {
            // A DSP's hook on its window runs here: a fault in it ends that message, not
            // the thread.
            GuardedCall([&] {
                while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                    TranslateMessage(&msg);
                    DispatchMessageW(&msg);
                }
                running = false;
            });
        }
    }
    UnregisterClassA(kWinampWindowClass, gInstance);
    UnregisterClassW(kControlClass, gInstance);
    UnregisterClassW(kFrameClass, gInstance);
    gControl = nullptr;
    FreeLibraryAndExitThread(self, 0);
    return 0;
}

// Under gServiceLock.
bool StartThread() {
    if (gThread) return true;
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&WindowThread), &self)) {
        return false;
    }
    gInstance = self;
    SettingsFolder();  // made before the first DSP asks for it
    ThreadStart start{self, CreateEventW(nullptr, TRUE, FALSE, nullptr), false};
    HANDLE thread = start.ready ? CreateThread(nullptr, 0, WindowThread, &start, 0, nullptr) : nullptr;
    if (!thread) {
        if (start.ready) CloseHandle(start.ready);
        FreeLibrary(self);
        return false;
    }
    WaitForSingleObject(start.ready, INFINITE);  // the thread always sets it
    CloseHandle(start.ready);
    if (!start.ok) {
        WaitForSingleObject(thread, kThreadEndMs);
        CloseHandle(thread);
        return false;
    }
    gThread = thread;
    return true;
}

}  // namespace

WinampWindow* CreateWinampWindow(HWND hostMain, const wchar_t* libraryPath) {
    WinampWindow* w = new (std::nothrow) WinampWindow();
    if (!w) return nullptr;
    // A host that handed over no window (or a handle that is none) gets an unowned one.
    w->hostMain = IsWindow(hostMain) ? hostMain : nullptr;
    SetPluginDirectory(w, libraryPath);
    HWND control;
    bool running;
    {
        ExclusiveLock hold(gServiceLock);
        running = StartThread();
        control = gControl;
    }
    if (!running) {
        delete w;
        return nullptr;
    }
    {
        ListLock hold;
        w->next = gWindows;
        gWindows = w;
    }
    DWORD_PTR made = 0;
    if (!SendMessageTimeoutW(control, kCreateWindow, 0, reinterpret_cast<LPARAM>(w), SMTO_NORMAL,
                             kRequestMs, &made)) {
        // The window thread is inside a DSP's hook; whatever it makes of the request goes
        // with the thread, and the window stays in the list until then.
        return nullptr;
    }
    if (!made) {
        Unlink(w);
        delete w;
        return nullptr;
    }
    return w;
}

HWND WinampWindowHandle(const WinampWindow* window) {
    return window ? window->hwnd : nullptr;
}

WinampPlayback* WinampWindowPlayback(WinampWindow* window) {
    return window ? &window->playback : nullptr;
}

void WinampWindowServes(WinampWindow* window, HMODULE library) {
    if (!window) return;
    ListLock hold;
    window->library = library;
}

bool CloseWinampWindow(WinampWindow* window, HMODULE library) {
    bool clean = true;
    if (window) {
        DWORD_PTR result = 0;
        const bool destroyed =
            SendMessageTimeoutW(gControl, kDestroyWindow, 0, reinterpret_cast<LPARAM>(window),
                                SMTO_NORMAL, kRequestMs, &result) != 0;
        clean = CloseFrames(window, false) && destroyed;
        // Still inside a hook of the DSP's on the window thread, it stays in the list and goes
        // with the thread.
        if (destroyed) {
            Unlink(window);
            delete window;
        }
    }
    return LibraryWindowsGone(library) && clean;
}

void WinampEffectMade() {
    ExclusiveLock hold(gServiceLock);
    ++gEffects;
}

void WinampEffectDestroyed() {
    ExclusiveLock hold(gServiceLock);
    if (--gEffects == 0 && gThread) {
        // The thread holds a reference on this module and leaves through
        // FreeLibraryAndExitThread, so even a wait that times out cannot leave its code
        // running in an unloaded module.
        DWORD_PTR result = 0;
        SendMessageTimeoutW(gControl, kEndThread, 0, 0, SMTO_NORMAL, kRequestMs, &result);
        WaitForSingleObject(gThread, kThreadEndMs);
        CloseHandle(gThread);
        gThread = nullptr;
    }
}
