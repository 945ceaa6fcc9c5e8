// The Winamp window each DSP talks to, through the real Quillon.ae and a fixture DSP that
// talks to Winamp as real ones do. Each test loads the module itself and unloads it after:
// the module's own thread must be gone then, the module unmapped, and the host's main
// window must have had no WM_USER message and its procedure must be its own.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "abi/FixtureLog.h"
#include "abi/HostFakes.h"
#include "abi/HostProcess.h"
#include "abi/OwnWindow.h"
#include "abi/ScopedThread.h"
#include "fixtures/WinampFixture.h"
#include "hostview/Module.h"

namespace {

WinampFixtureState gState;

}  // namespace

extern "C" __declspec(dllexport) WinampFixtureState* __cdecl WinampFixtureGetState() {
    return &gState;
}

namespace {

using hv::AudioEffect;

// The host's main window: counts what it is sent from WM_USER up.
std::atomic<long> gHostUserMessages{0};
LRESULT CALLBACK HostProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg >= WM_USER && msg < 0xC000) ++gHostUserMessages;
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// The threads of this process, with where each started.
std::vector<std::pair<DWORD, uintptr_t>> ThreadsOfThisProcess() {
    typedef LONG(WINAPI * QueryThread)(HANDLE, int, void*, ULONG, ULONG*);
    static const QueryThread query = reinterpret_cast<QueryThread>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    std::vector<std::pair<DWORD, uintptr_t>> out;
    for (DWORD id : hv::ThreadsOf(GetCurrentProcessId())) {
        uintptr_t start = 0;
        HANDLE t = OpenThread(THREAD_QUERY_INFORMATION, FALSE, id);
        if (t) {
            query(t, 9 /* ThreadQuerySetWin32StartAddress */, &start, sizeof start, nullptr);
            CloseHandle(t);
        }
        out.push_back({id, start});
    }
    return out;
}

// The threads that started in the module's code.
std::vector<DWORD> ModuleThreads(HMODULE module) {
    const BYTE* base = reinterpret_cast<const BYTE*>(module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    std::vector<DWORD> out;
    for (const auto& t : ThreadsOfThisProcess()) {
        if (t.second >= uintptr_t(base) && t.second < uintptr_t(base) + nt->OptionalHeader.SizeOfImage)
            out.push_back(t.first);
    }
    return out;
}

bool ThreadAlive(DWORD id) {
    for (const auto& t : ThreadsOfThisProcess()) {
        if (t.first == id) return true;
    }
    return false;
}

// The "Winamp v1.x" windows of this process.
int WinampWindows() {
    int n = 0;
    for (HWND w = FindWindowExA(nullptr, nullptr, "Winamp v1.x", nullptr); w;
         w = FindWindowExA(nullptr, w, "Winamp v1.x", nullptr)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        n += pid == GetCurrentProcessId();
    }
    return n;
}

std::wstring Env(const wchar_t* name) {
    wchar_t buf[MAX_PATH] = {};
    GetEnvironmentVariableW(name, buf, MAX_PATH);
    return buf;
}

std::string Ansi(const std::wstring& s) {
    char buf[MAX_PATH * 2] = {};
    WideCharToMultiByte(CP_ACP, 0, s.c_str(), -1, buf, sizeof buf, nullptr, nullptr);
    return buf;
}

bool IsFolder(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// A library of its own for a test that leaves its DSP mapped for good.
std::wstring FreshWinampDsp() {
    static int n = 0;
    const std::wstring file =
        hv::BesideExe((L"winamp_kept_" + std::to_wstring(++n) + L".dll").c_str());
    EXPECT_TRUE(CopyFileW(hv::BesideExe(L"dsp_winamp.dll").c_str(), file.c_str(), FALSE));
    return file;
}

class WinampTest : public testing::Test {
protected:
    void SetUp() override {
        gState = WinampFixtureState{};
        gHostUserMessages = 0;
        WNDCLASSW wc = {};
        wc.lpfnWndProc = HostProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"QuillonTestHostMain";
        RegisterClassW(&wc);
        main = CreateWindowExW(0, wc.lpszClassName, L"host main window", WS_OVERLAPPEDWINDOW, 0, 0,
                               300, 200, nullptr, nullptr, wc.hInstance, nullptr);
        ASSERT_NE(main, nullptr) << "no X display?";
        ui.mainWindow = main;
        ASSERT_TRUE(module.Load());
        fx = NewEffect();
        dsp = hv::BesideExe(L"dsp_winamp.dll");
        keep = hv::BesideExe(L"dsp_winamp_keep.dll");
    }
    void TearDown() override {
        gState.release = 1;  // a fixture thread a failed check left waiting
        const std::vector<DWORD> threads = ModuleThreads(module.dll);
        for (AudioEffect*& e : {std::ref(fx), std::ref(other)}) {
            if (!e) continue;
            HV(e, DestroyEditor);
            ui.watch.ReleaseAll();
            HV(e, Close);
            EXPECT_EQ(HV(e, Release), 0);
            e = nullptr;
        }
        // Nothing of the module is left: no window, no thread, and it unloads.
        EXPECT_EQ(WinampWindows(), 0);
        module.Unload();
        EXPECT_EQ(GetModuleHandleW(L"Quillon.ae"), nullptr) << "the module stayed mapped";
        for (DWORD t : threads) EXPECT_FALSE(ThreadAlive(t)) << "a thread of the module's outlived it";
        // The host's main window was never the DSP's to talk to.
        EXPECT_EQ(gHostUserMessages, 0) << "the host's main window was sent WM_USER messages";
        EXPECT_EQ(GetWindowLongPtrW(main, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(HostProc))
            << "the host's main window was subclassed";
        DestroyWindow(main);
    }
    AudioEffect* NewEffect() {
        AudioEffect* e = module.NewEffect();
        EXPECT_EQ(HV(e, Init, 0, 9980, static_cast<hv::PluginHost*>(&host)), 1);
        return e;
    }
    void Process(AudioEffect* e, int frames) {
        std::vector<float> l(frames, 0.25f), r(frames, -0.25f);
        float* io[2] = {l.data(), r.data()};
        HV(e, Process, io, io, frames);
    }
    std::wstring State(AudioEffect* e) {
        void* state = nullptr;
        HV(e, GetState, &state);
        return state ? static_cast<const wchar_t*>(state) : L"";
    }

    hv::Module module;
    hv::CallLog log;
    hv::FakeHostUI ui{&log};
    hv::FakeHost host{&log, &ui};
    AudioEffect* fx = nullptr;
    AudioEffect* other = nullptr;
    HWND main = nullptr;
    std::wstring dsp, keep;
};

TEST_F(WinampTest, TheDspsWindowAnswersEveryQueryAsWinampDoes) {
    hv::Restore(fx, dsp);
    ASSERT_EQ(gState.initialised, 1);
    HWND parent = gState.parent;
    char cls[32] = {};
    GetClassNameA(parent, cls, sizeof cls);
    EXPECT_STREQ(cls, "Winamp v1.x");
    EXPECT_EQ(gState.foundAtAttach, parent) << "not there while the library loaded";
    EXPECT_FALSE(IsWindowVisible(parent));
    EXPECT_EQ(GetWindow(parent, GW_OWNER), main);
    EXPECT_NE(gState.answeringThread, gState.initialiseThread) << "answered on the host's thread";
    EXPECT_EQ(ModuleThreads(module.dll), std::vector<DWORD>({gState.answeringThread}))
        << "answered on a thread other than the module's own";

    const std::wstring settings = Env(L"APPDATA") + L"\\Quillon";
    const std::wstring folder = dsp.substr(0, dsp.find_last_of(L'\\'));
    const LRESULT* a = gState.answers;
    EXPECT_EQ(a[kQVersion], 0x5666);
    EXPECT_STREQ(gState.strings[kQVersionString], "5.666");
    EXPECT_EQ(a[kQIsPlaying], 1);
    EXPECT_EQ(a[kQOutputTime], 0);
    EXPECT_EQ(a[kQTrackLength1], -1);
    EXPECT_EQ(a[kQTrackLength2], -1);
    EXPECT_EQ(a[kQListLength], 0);
    EXPECT_EQ(a[kQListPos], 0);
    for (int q : {kQPlaylistFile, kQPlaylistTitle}) {
        ASSERT_NE(gState.pointers[q], nullptr) << q;
        EXPECT_STREQ(gState.strings[q], "");
    }
    for (int q : {kQPlaylistTitleW, kQPlaylistFileW}) {
        ASSERT_NE(gState.pointers[q], nullptr) << q;
        EXPECT_STREQ(gState.wstrings[q], L"");
    }
    EXPECT_EQ(std::string(gState.strings[kQIniFile]), Ansi(settings + L"\\winamp.ini"));
    EXPECT_EQ(std::wstring(gState.wstrings[kQIniFileW]), settings + L"\\winamp.ini");
    EXPECT_EQ(std::string(gState.strings[kQIniDirectory]), Ansi(settings));
    EXPECT_EQ(std::wstring(gState.wstrings[kQIniDirectoryW]), settings);
    EXPECT_TRUE(IsFolder(settings + L"\\Plugins")) << "DSPs append \\Plugins\\name.ini";
    EXPECT_EQ(std::string(gState.strings[kQPluginDirectory]), Ansi(folder));
    EXPECT_EQ(std::wstring(gState.wstrings[kQPluginDirectoryW]), folder);
    EXPECT_EQ(reinterpret_cast<HWND>(a[kQDialogBoxParent]), main);
    EXPECT_NE(a[kQEmbedFunction], 0);
    EXPECT_EQ(a[kQUnknown], 0);
    // Through the window found by class name, as a DSP that keeps it from loading reads it.
    EXPECT_EQ(std::string(gState.iniDirectoryFromAttach), Ansi(settings));

    // The time played follows the frames handed to the DSP, at the effect's rate; the
    // strings stay where they were, unchanged.
    HV(fx, SetSampleRate, 48000.0f);
    for (int i = 0; i < 100; ++i) Process(fx, 480);
    EXPECT_EQ(SendMessageA(parent, WM_USER, 0, 105), 1000);
    for (int q : {kQIniFile, kQIniDirectory, kQPluginDirectory, kQVersionString}) {
        const LPARAM codes[] = {334, 335, 336, 1};
        const LPARAM code = codes[q == kQIniFile ? 0 : q == kQIniDirectory ? 1 : q == kQPluginDirectory ? 2 : 3];
        const char* now = reinterpret_cast<const char*>(SendMessageA(parent, WM_USER, 0, code));
        EXPECT_EQ(now, gState.pointers[q]);
        EXPECT_STREQ(now, gState.strings[q]);
    }

    // A second effect on the same library runs a copy: its plug-in folder is still the
    // original's, and it has a window of its own.
    other = NewEffect();
    hv::Restore(other, dsp);
    EXPECT_NE(gState.parent, parent);
    EXPECT_EQ(std::wstring(gState.wstrings[kQPluginDirectoryW]), folder);
    EXPECT_EQ(WinampWindows(), 2);
}

TEST_F(WinampTest, FindWindowGivesEachDspItsOwnWindowWhateverElseIsOpen) {
    // A Winamp running beside the host: another process's window of the class, which answers
    // as no Winamp 5 does.
    const std::wstring event = L"QuillonFakeWinamp" + std::to_wstring(GetCurrentProcessId());
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, event.c_str());
    ASSERT_NE(ready, nullptr);
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    hv::HostProcess fake(event, std::wstring(temp) + L"fake_winamp.out",
                         std::wstring(temp) + L"fake_winamp.err", hv::BesideExe(L"fake_winamp.exe"));
    const bool started = WaitForSingleObject(ready, 30000) == WAIT_OBJECT_0;
    CloseHandle(ready);
    ASSERT_TRUE(started) << "the fake Winamp did not start";
    bool seen = false;
    for (HWND w = FindWindowExA(nullptr, nullptr, "Winamp v1.x", nullptr); w;
         w = FindWindowExA(nullptr, w, "Winamp v1.x", nullptr)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        seen |= pid == fake.id();
    }
    EXPECT_TRUE(seen) << "this program does not see the fake Winamp";
    // And another effect's DSP, with its window.
    other = NewEffect();
    hv::Restore(other, dsp);
    const HWND others = gState.parent;
    gState = WinampFixtureState{};
    gState.findAtInit = 1;
    hv::Restore(fx, dsp);
    const HWND own = gState.parent;
    ASSERT_NE(own, nullptr);
    ASSERT_NE(own, others);
    const char* searches[] = {"FindWindowA", "FindWindowW", "FindWindowExA",
                              "FindWindowExW by title", "FindWindowExA after it",
                              "FindWindowA through GetProcAddress"};
    for (int q = 0; q < 6; ++q) {
        SCOPED_TRACE(searches[q]);
        // Its own window is the only one of the class it sees.
        EXPECT_EQ(gState.foundAtInit[q], q == 4 ? nullptr : own);
        if (q != 4) {
            EXPECT_EQ(gState.versionOfFound[q], 0x5666);
        }
    }
}

TEST_F(WinampTest, AHookOnTheWindowRunsWhileItGoesAndNeverAfter) {
    for (bool restores : {true, false}) {
        SCOPED_TRACE(restores ? "the DSP restores the procedure" : "the DSP never restores it");
        const std::wstring library = restores ? dsp : keep;
        gState = WinampFixtureState{};
        hv::Restore(fx, library);
        HWND parent = gState.parent;
        // The hook calls the old procedure directly, and gets Winamp's answers.
        const LONG before = gState.hookCalls;
        EXPECT_EQ(SendMessageA(parent, WM_USER, 0, 0), 0x5666);
        EXPECT_GT(gState.hookCalls, before);
        hv::Restore(fx, L"");
        EXPECT_EQ(gState.quit, 1);
        EXPECT_FALSE(IsWindow(parent));
        EXPECT_EQ(WinampWindows(), 0);
        EXPECT_EQ(gState.hookSawDestroy, restores ? 0 : 1);
        // Freed: its hook can never be called again.
        EXPECT_FALSE(hv::IsLoaded(library));
    }
}

TEST_F(WinampTest, QueriesFromTheAudioThreadAreAnsweredWhileTheLockIsWaitedFor) {
    hv::Restore(fx, dsp);
    for (int i = 0; i < 100; ++i) Process(fx, 441);  // one second at 44100 Hz
    gState.askFromAudio = 1;
    gState.samplesEntered = 0;
    hv::ScopedThread audio([&] { Process(fx, 64); });
    for (int i = 0; i < 2000 && !gState.samplesEntered; ++i) Sleep(5);
    ASSERT_GT(gState.samplesEntered, 0) << "the block never reached the DSP";
    gState.audioGo = 1;
    // Waits at the effect's lock until the block is done; the DSP meanwhile asks its window.
    hv::Restore(fx, hv::BesideExe(L"dsp_a.dll"));
    audio.join();
    EXPECT_EQ(gState.audioAsked, 1);
    EXPECT_EQ(gState.audioTimedOut, 0) << "the DSP's window did not answer: a deadlock";
    EXPECT_EQ(gState.audioPlaying, 1);
    EXPECT_EQ(gState.audioOutputTime, 1000) << "the frames before the call in progress";
    EXPECT_EQ(State(fx), hv::BesideExe(L"dsp_a.dll"));
}

TEST_F(WinampTest, FramesTheDspEmbedsGoWithItWithTheWindowsInside) {
    for (bool byMessage : {false, true}) {
        SCOPED_TRACE(byMessage ? "through SendMessage" : "through the embed function");
        gState = WinampFixtureState{};
        gState.embed = 1;
        gState.embedByMessage = byMessage;
        hv::Restore(fx, dsp);
        HWND frame = gState.frame, child = gState.frameChild;
        ASSERT_NE(frame, nullptr);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(GetParent(child), frame);
        EXPECT_EQ(GetWindow(frame, GW_OWNER), main);
        wchar_t title[64] = {};
        GetWindowTextW(frame, title, 64);
        EXPECT_STREQ(title, L"Winamp Fixture Scope");
        RECT r = {};
        GetWindowRect(frame, &r);
        EXPECT_EQ(r.right - r.left, 320);
        EXPECT_EQ(r.bottom - r.top, 240);
        EXPECT_TRUE(GetWindowLongW(frame, GWL_STYLE) & WS_THICKFRAME) << "not resizable";
        // Left open by the DSP: closed with it, and then its library is freed.
        hv::Restore(fx, L"");
        EXPECT_FALSE(IsWindow(frame));
        EXPECT_FALSE(IsWindow(child));
        EXPECT_FALSE(hv::IsLoaded(dsp));
    }
}

TEST_F(WinampTest, WindowsOfTheDspThatStayOpenKeepItsLibraryMapped) {
    const struct {
        const char* name;
        int WinampFixtureState::*option;
    } cases[] = {{"a frame whose thread cannot close it in time",
                  &WinampFixtureState::embedOnOwnThread},
                 {"a window of its own class on a thread of its own",
                  &WinampFixtureState::leaveWindow}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gState = WinampFixtureState{};
        gState.*c.option = 1;
        const std::wstring library = FreshWinampDsp();
        hv::Restore(fx, library);
        for (int i = 0; i < 2000 && !gState.frame && !gState.leftWindow; ++i) Sleep(5);
        HWND open = gState.frame ? gState.frame : gState.leftWindow;
        ASSERT_NE(open, nullptr);
        hv::Restore(fx, L"");  // returns: nothing waits without bound
        EXPECT_EQ(gState.quit, 1);
        EXPECT_TRUE(IsWindow(open));
        EXPECT_TRUE(hv::IsLoaded(library)) << "freed under a window of its own";
        // The window is still served by the library's code.
        EXPECT_EQ(SendMessageTimeoutW(open, WM_NULL, 0, 0, SMTO_NORMAL, 100, nullptr) != 0 ||
                      GetLastError() == ERROR_TIMEOUT,
                  true);
        gState.release = 1;
        for (int i = 0; i < 2000 && IsWindow(open); ++i) Sleep(5);
        EXPECT_FALSE(IsWindow(open));
    }
}

TEST_F(WinampTest, TheDspsBoxesAreOwnedThroughItsWindowByTheHostsMainWindow) {
    gState.boxInConfigure = 1;
    hv::Restore(fx, dsp);
    ui.ForgetControls();
    HV(fx, CreateEditor, reinterpret_cast<void*>(0x10));
    HWND owners[4] = {};
    bool found = false;
    hv::ScopedThread user([&] {
        HWND box = nullptr;
        for (int i = 0; i < 2000 && !(box = hv::OwnWindow(nullptr, L"Winamp Fixture")); ++i) {
            Sleep(10);
        }
        if (!box) return;
        found = true;
        HWND o = box;
        for (HWND& slot : owners) slot = o = o ? GetWindow(o, GW_OWNER) : nullptr;
        PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    HV(ui.buttons.at(1)->listener, OnClick, ui.buttons.at(1)->id);  // Config
    user.join();
    ASSERT_TRUE(found) << "the DSP's message box did not appear";
    EXPECT_EQ(owners[0], gState.parent);
    EXPECT_EQ(owners[1], main);
}

TEST_F(WinampTest, ADspThatFaultedKeepsItsWindowAnsweringUntilTheLastEffectGoes) {
    const std::wstring library = FreshWinampDsp();
    hv::Restore(fx, library);
    HWND parent = gState.parent;
    gState.faultInSamples = 1;
    Process(fx, 64);
    gState.faultInSamples = 0;
    hv::String* name = nullptr;
    HV(fx, GetName, &name);
    EXPECT_EQ(hv::Text(name), "Winamp Fixture: stopped after a fault");
    HV(name, Release);
    // Its code may still run: its window answers on, also after another DSP is chosen.
    hv::Restore(fx, hv::BesideExe(L"dsp_a.dll"));
    EXPECT_TRUE(IsWindow(parent));
    EXPECT_EQ(SendMessageA(parent, WM_USER, 0, 0), 0x5666);
    EXPECT_EQ(WinampWindows(), 2);
    // It goes with the last effect (TearDown checks that nothing is left).
}

}  // namespace
