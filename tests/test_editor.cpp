// The editor and the state chunk through the real Quillon.ae: the host calls the editor
// makes, its clicks, the real file dialog (under a virtual X display), GetState/SetState.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "abi/DialogUser.h"
#include "abi/FixtureLog.h"
#include "abi/HostedEffect.h"
#include "abi/HostFakes.h"
#include "abi/MenuUser.h"
#include "hostview/Module.h"

namespace {

using hv::AudioEffect;
using Seq = std::vector<std::string>;

// A made-up handle whose value BuildSequence looks for in the recorded calls. Tests that need a
// real window put one in ui.windowHandle instead.
void* const kParent = reinterpret_cast<void*>(0x00ab1234);

// Watches for one host call and, while the module is inside it, processes a block on
// another thread: if the block, once its thread runs, cannot finish within a second, the
// slot lock is held. (A new thread may wait long for a processor on a busy machine: that
// wait is not counted.)
struct LockProbe {
    // The prefix picks the call to watch: "label" matches label2.SetText(...) whatever its text.
    LockProbe(AudioEffect* effect, std::string prefix) : fx(effect), match(std::move(prefix)) {}
    // Destroying a std::thread that is still joinable ends the process, so a test that returns
    // early is covered here.
    ~LockProbe() { Join(); }
    // Runs on the thread that made the host call, so waiting here keeps the module inside that
    // call. It never joins: if the lock is held, the block can finish only after this returns, and
    // a join would deadlock.
    void OnCall(const std::string& call) {
        if (seen || call.rfind(match, 0) != 0) return;
        // Set before the thread starts, so later matching calls do not assign a second thread over
        // a running one.
        seen = true;
        audio = std::thread([this] {
            started = true;
            HV(fx, Process, io, io, 16);
            done = true;
        });
        // Up to 20 seconds (4000 times 5 ms) for the thread to get a processor, then up to one
        // second (200 times 5 ms) for the block itself.
        for (int i = 0; i < 4000 && !started; ++i) Sleep(5);
        for (int i = 0; i < 200 && !done; ++i) Sleep(5);
        lockHeld = !done;
    }
    // Call it once the watched host call has returned. Tests that read the fixture's events join
    // first, so that the probe's block has left its mark by then.
    void Join() {
        if (audio.joinable()) audio.join();
    }
    AudioEffect* fx;
    std::string match;
    bool seen = false, lockHeld = false;
    // Written by the audio thread while OnCall polls them, hence atomic; seen and lockHeld stay
    // with the calling thread.
    std::atomic<bool> started{false}, done{false};
    std::thread audio;
    // Members rather than locals of OnCall, because the audio thread may still be using the
    // buffers after OnCall has given up waiting.
    float l[16] = {}, r[16] = {};
    float* io[2] = {l, r};
};

// Drives one initialised effect against a fake host. Host calls collect in log and DSP calls in
// the fixture's event list; tests clear both just before the step they check, then compare the
// whole sequence.
class EditorTest : public hv::HostedEffect {
protected:
    void SetUp() override {
        HostedEffect::SetUp();
        // Drops the calls made while the base class set the effect up.
        log.Clear();
    }
    // Null stands for an empty path, which unloads whatever DSP is running.
    void Restore(const wchar_t* file) { hv::Restore(fx, file ? hv::BesideExe(file) : L""); }
    // Leaves Browse as button 0, Config as button 1 and the name as label 1, with both logs empty,
    // so what a test sees afterwards comes from its own steps.
    void OpenEditor() {
        // Restarts the lists and the numbering, so the new controls are button1, button2, label1
        // and label2 again.
        ui.ForgetControls();
        HV(fx, CreateEditor, kParent);
        ASSERT_EQ(ui.buttons.size(), 2u);
        ASSERT_EQ(ui.labels.size(), 2u);
        log.Clear();
        hv::ClearFixtureEvents();
    }
    // Label 0 is the fixed caption; label 1 shows the DSP's name or an error.
    hv::FakeLabel& NameLabel() { return *ui.labels.at(1); }
    void Click(int index) {
        hv::FakeButton& b = *ui.buttons.at(index);
        ASSERT_NE(b.listener, nullptr);
        // Passes the control's own ID, as the listener has no other way to tell which button was
        // clicked.
        HV(b.listener, OnClick, b.id);
    }
};

// The host calls expected for one editor, in order. Just the last one, the text of the name label,
// depends on the DSP.
Seq BuildSequence(const std::string& name) {
    const std::string p = hv::Hex(kParent);
    return {"ui.GetWindowHandle(" + p + ")", "ui.CreateButton(" + p + ")",
            "button1.SetPosition(10,20)",    "button1.SetText(Browse)",
            "button1.SetListener",           "ui.CreateButton(" + p + ")",
            "button2.SetPosition(120,20)",   "button2.SetText(Config)",
            "button2.SetListener",           "ui.CreateLabel(" + p + ",0)",
            "label1.SetPosition(10,60)",     "label1.SetText(Plug-In Name: )",
            "ui.CreateLabel(" + p + ",0)",   "label2.SetPosition(90,60)",
            "label2.SetColor(0x00ff00)",     "label2.SetText(" + name + ")"};
}

TEST_F(EditorTest, EditorSizeIs220By100WithOrWithoutAnEditor) {
    // The first pass asks with no editor open and opens one at its end; the second asks with it
    // open. The odd starting values show that both numbers are really written.
    for (int open = 0; open < 2; ++open) {
        int32_t w = 0xdead, h = 0xbeef;
        HV(fx, GetEditorSize, &w, &h);
        EXPECT_EQ(w, 220);
        EXPECT_EQ(h, 100);
        HV(fx, CreateEditor, kParent);
    }
}

TEST_F(EditorTest, BuildControlsMakesTheHostCallsInOrder) {
    // The cast gives both list elements the same type; a bare nullptr would keep the list's type
    // from being deduced.
    for (const wchar_t* dsp : {static_cast<const wchar_t*>(nullptr), L"dsp_utf8.dll"}) {
        SCOPED_TRACE(dsp ? "with a DSP" : "without a DSP");
        Restore(dsp);
        log.Clear();
        ui.ForgetControls();
        HV(fx, CreateEditor, kParent);
        ui.watch.Check();  // the last string was released too
        // The name mixes a two-byte and a four-byte UTF-8 character; the second needs a surrogate
        // pair in UTF-16, so a conversion that handles single units would garble it.
        EXPECT_EQ(log.calls, BuildSequence(dsp ? "Caf\xc3\xa9 \xf0\x9f\x8e\xb8" : "none"));
        // Both buttons share one listener, handed over without a reference.
        ASSERT_EQ(ui.buttons.size(), 2u);
        hv::ButtonListener* listener = ui.buttons[1]->listener;
        EXPECT_EQ(ui.buttons[0]->listener, listener);
        EXPECT_EQ(hv::RefCount(listener), 1);
        HV(fx, DestroyEditor);
    }
}

TEST_F(EditorTest, DestroyReleasesTheControlsInOrderOnce) {
    OpenEditor();
    HV(fx, DestroyEditor);
    EXPECT_EQ(log.calls,
              Seq({"button1.Release", "button2.Release", "label1.Release", "label2.Release"}));
    // The fakes can still be read after their release, and a count of exactly 0 rules out both a
    // leak and a double release.
    for (auto* b : ui.buttons) EXPECT_EQ(b->refs, 0);
    for (auto* l : ui.labels) EXPECT_EQ(l->refs, 0);
    log.Clear();
    // A second call finds no controls and must not reach the host.
    HV(fx, DestroyEditor);
    EXPECT_TRUE(log.calls.empty());
}

TEST_F(EditorTest, CreateEditorNeedsInitAndReplacesAnOpenOne) {
    // This effect never gets the set-up that fx had, so it has no host interface to build controls
    // with; both calls must do nothing.
    AudioEffect* bare = module.NewEffect();
    HV(bare, CreateEditor, kParent);
    HV(bare, DestroyEditor);
    EXPECT_TRUE(log.calls.empty());
    EXPECT_EQ(HV(bare, Release), 0);

    HV(fx, CreateEditor, kParent);
    log.Clear();
    HV(fx, CreateEditor, kParent);
    // The old controls go first, then the new ones are made. ForgetControls is not called here, so
    // numbering goes on from 3.
    Seq want = {"button1.Release", "button2.Release", "label1.Release", "label2.Release"};
    for (std::string call : BuildSequence("none")) {
        for (auto [from, to] : {std::pair<std::string, std::string>{"button1", "button3"},
                                {"button2", "button4"},
                                {"label1", "label3"},
                                {"label2", "label4"}}) {
            // Renames button1.SetText(Browse) to button3.SetText(Browse). A renamed call matches
            // none of the later pairs, and calls that begin with ui. stay as they are.
            if (call.rfind(from, 0) == 0) call = to + call.substr(from.size());
        }
        want.push_back(call);
    }
    EXPECT_EQ(log.calls, want);
}

// One click: the IDs the buttons report, the ID clicked, and the host calls and DSP events that
// must follow.
struct ClickCase {
    const char* name;
    bool withDsp;
    std::vector<int32_t> ids;  // Browse, Config
    int32_t clicked;
    Seq calls;
    Seq dsp;
};

TEST_F(EditorTest, ClicksAskConfigFirstAndBothIdsAfresh) {
    // With IDs 101 and 102, a click on 555 asks button2, then button1, and matches neither. When
    // both report 7, button2 is asked first and matches, so Config wins and button1 is never
    // asked.
    const ClickCase cases[] = {
        {"config with a DSP", true, {101, 102}, 102, {"button2.GetID"}, {"1:config"}},
        {"config without a DSP", false, {101, 102}, 102, {"button2.GetID"}, {}},
        {"neither button", true, {101, 102}, 555, {"button2.GetID", "button1.GetID"}, {}},
        {"both the same id", true, {7, 7}, 7, {"button2.GetID"}, {"1:config"}},
    };
    for (const ClickCase& c : cases) {
        SCOPED_TRACE(c.name);
        Restore(c.withDsp ? L"dsp_a.dll" : nullptr);
        ui.buttonIds = c.ids;
        OpenEditor();
        // The second click must ask for the IDs again, which shows that they are not remembered
        // from the first.
        for (int twice = 0; twice < 2; ++twice) {
            log.Clear();
            hv::ClearFixtureEvents();
            // Both buttons share a listener, so going through button 0 is fine even for Config:
            // the ID alone decides.
            HV(ui.buttons[0]->listener, OnClick, c.clicked);
            EXPECT_EQ(log.calls, c.calls);
            EXPECT_EQ(hv::FixtureSequence(), c.dsp);
        }
        HV(fx, DestroyEditor);
    }
}

// ---- state ----

TEST_F(EditorTest, GetStateHandsOutTheEffectsOwnChunk) {
    // A junk start value shows that GetState overwrites the pointer.
    void* first = reinterpret_cast<void*>(0xdeadbeef);
    // 1040 bytes are 520 UTF-16 units: a path of at most 519 and its terminator.
    EXPECT_EQ(HV(fx, GetState, &first), 1040);
    EXPECT_EQ(static_cast<const wchar_t*>(first)[0], 0);
    void* second = nullptr;
    HV(fx, GetState, &second);
    EXPECT_EQ(first, second);

    const std::wstring path = hv::BesideExe(L"dsp_a.dll");
    Restore(L"dsp_a.dll");
    HV(fx, GetState, &second);
    // The address stays the same while the contents change, so a host that keeps the pointer sees
    // the current path, not a snapshot.
    EXPECT_EQ(first, second);
    const wchar_t* units = static_cast<const wchar_t*>(second);
    EXPECT_EQ(std::wstring(units, path.size()), path);
    EXPECT_EQ(units[path.size()], 0);
}

// The probe's own block may run through the new DSP; leave it out of sequences.
Seq WithoutSamples(const Seq& seq) {
    Seq out;
    for (const std::string& s : seq) {
        if (s.find(":samples") == std::string::npos) out.push_back(s);
    }
    return out;
}

// What one restore must lead to. In the event lists 1 is dsp_a, 2 is dsp_b and 4 is dsp_no_export,
// so each list opens with dsp_b going away.
struct StateCase {
    const char* name;
    const wchar_t* file;  // null: empty text
    // Whether the path is kept in the state; a load that fails leaves the state empty.
    bool loads;
    const char* label;
    Seq dsp;  // what the DSPs see, after a dsp_b was loaded
};

TEST_F(EditorTest, SetStateReplacesTheDspAndRefreshesTheLabel) {
    const StateCase cases[] = {
        {"empty text", nullptr, false, "none", {"2:quit", "2:detach"}},
        {"loadable path",
         L"dsp_a.dll",
         true,
         "Fixture A",
         {"2:quit", "2:detach", "1:attach", "1:header", "1:module", "1:init"}},
        {"path without the export",
         L"dsp_no_export.dll",
         false,
         "none",
         {"2:quit", "2:detach", "4:attach", "4:detach"}},
        {"missing file", L"nothing_here.dll", false, "none", {"2:quit", "2:detach"}},
    };
    for (bool editorOpen : {false, true}) {
        for (const StateCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (editorOpen ? ", editor open" : ""));
            // Each case starts from a running dsp_b, so that its quit and detach can be checked
            // before anything of the new library.
            Restore(L"dsp_b.dll");
            if (editorOpen) OpenEditor();
            log.Clear();
            hv::ClearFixtureEvents();
            LockProbe probe(fx, "label");
            // The callback refers to the local probe, so it is taken off again before the probe
            // goes out of scope.
            log.onCall = [&](const std::string& call) { probe.OnCall(call); };
            Restore(c.file);
            log.onCall = nullptr;
            probe.Join();
            EXPECT_FALSE(probe.lockHeld) << "the label was refreshed under the slot lock";
            // Without an editor there is no label to refresh, so the probe must not have fired at
            // all.
            EXPECT_EQ(probe.seen, editorOpen);
            // Passing true also lists the attach and detach of each library, which the plain
            // sequence leaves out.
            EXPECT_EQ(WithoutSamples(hv::FixtureSequence(true)), c.dsp);
            EXPECT_EQ(StatePath(), c.loads ? hv::BesideExe(c.file) : L"");
            if (editorOpen) {
                EXPECT_EQ(log.calls, Seq({std::string("label2.SetText(") + c.label + ")"}));
                HV(fx, DestroyEditor);
            } else {
                EXPECT_TRUE(log.calls.empty());
            }
            // The host made this change itself, so it is not told about it, unlike after a choice
            // in the editor.
            EXPECT_EQ(ui.notifications, 0);
        }
    }
}

TEST_F(EditorTest, WrongSizesAndUnterminatedChunksChangeNothing) {
    Restore(L"dsp_a.dll");
    OpenEditor();
    const hv::Chunk empty = {};
    hv::Chunk full;
    // Fills all 520 units, leaving no terminator: the size is right but the text has no end.
    for (wchar_t& u : full.units) u = L'x';
    struct Case {
        const void* data;
        int32_t size;
    } cases[] = {{&empty, 0}, {&empty, 1039}, {&empty, 1041}, {&empty, -1040}, {&full, 1040}};
    for (const Case& c : cases) {
        HV(fx, SetState, c.data, c.size);
        EXPECT_EQ(StatePath(), hv::BesideExe(L"dsp_a.dll")) << c.size;
    }
    EXPECT_TRUE(log.calls.empty());
    EXPECT_TRUE(hv::FixtureEvents().empty());
}

TEST_F(EditorTest, RoundTripAndRestoreFromTheEffectsOwnBuffer) {
    Restore(L"dsp_a.dll");
    for (int round = 0; round < 3; ++round) {
        void* state = nullptr;
        ASSERT_EQ(HV(fx, GetState, &state), 1040);
        hv::ClearFixtureEvents();
        // The input is the effect's own path buffer, so clearing that buffer while the old DSP is
        // unloaded, before the text has been read, would lose the path.
        HV(fx, SetState, static_cast<const void*>(state), 1040);
        EXPECT_EQ(hv::FixtureSequence(true),
                  Seq({"1:quit", "1:detach", "1:attach", "1:header", "1:module", "1:init"}));
        EXPECT_EQ(StatePath(), hv::BesideExe(L"dsp_a.dll"));
    }
    // A chunk of the longest text the path buffer holds is taken whole.
    std::wstring longest = hv::BesideExe(L"");
    // Pads to exactly 519 units: after a 19-unit folder come 496 letters and the 4 of .dll.
    longest += std::wstring(519 - longest.size() - 4, L'a') + L".dll";
    ASSERT_EQ(longest.size(), 519u);
    hv::Restore(fx, longest);
    // No such file exists, so the load fails, the path empties and the name falls back to the
    // effect's own.
    EXPECT_EQ(StatePath(), L"");
    hv::String* name = nullptr;
    HV(fx, GetName, &name);
    EXPECT_EQ(hv::Text(name), "Quillon");
    HV(name, Release);
}

TEST_F(EditorTest, RestoreWaitsForTheBlockInProgress) {
    Restore(L"dsp_a.dll");
    // Keeps the block inside the DSP long enough for the restore to arrive in the middle of it.
    hv::Control().sleepMs = 300;
    hv::ClearFixtureEvents();
    std::vector<float> l(64), r(64);
    float* io[2] = {l.data(), r.data()};
    LARGE_INTEGER processReturned = {};
    std::thread audio([&] {
        HV(fx, Process, io, io, 64);
        QueryPerformanceCounter(&processReturned);
    });
    // Wait until the block is inside the DSP (at most 20 s on a busy machine).
    for (int i = 0; i < 2000 && hv::Control().samplesEntered == 0; ++i) Sleep(10);
    // An expectation, not an assertion: returning here would destroy a thread that has not been
    // joined.
    EXPECT_EQ(hv::Control().samplesEntered, 1) << "the block never reached the DSP";
    // Has to wait for the slot lock that the block holds; otherwise the DSP would be quit and its
    // library unmapped with a call still running in it.
    Restore(nullptr);
    audio.join();
    const auto samples = hv::FixtureEventsOf(kEvSamples);
    const auto quits = hv::FixtureEventsOf(kEvQuit);
    ASSERT_EQ(samples.size(), 1u);
    ASSERT_EQ(quits.size(), 1u);
    EXPECT_GT(quits[0].when, samples[0].done) << "the DSP was quit while a block ran in it";
}

// ---- the real file dialog ----

class BrowseTest : public EditorTest {
protected:
    void SetUp() override {
        EditorTest::SetUp();
        // The file dialog needs a real owner window, which kParent is not. STATIC is a system
        // class, so nothing has to be registered.
        owner = CreateWindowExW(0, L"STATIC", L"host main window", WS_OVERLAPPEDWINDOW, 0, 0, 300,
                                200, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(owner, nullptr) << "no X display?";
        ui.windowHandle = owner;
    }
    void TearDown() override {
        // The effect is torn down first, while the window it was given still exists.
        EditorTest::TearDown();
        DestroyWindow(owner);
    }
    // Clicks Browse while `user` answers the dialog.
    void Browse(hv::DialogUser& user) {
        // The dialog is modal, so Click does not return until it has been answered. The thread
        // that answers must therefore be started before the click.
        hv::ScopedThread t = user.Start();
        Click(0);
        t.join();
        ASSERT_TRUE(user.found) << "the file dialog did not appear";
    }
    HWND owner = nullptr;
};

TEST_F(BrowseTest, CancelChangesNothingAndTakesNoLock) {
    Restore(L"dsp_a.dll");
    OpenEditor();
    hv::DialogUser user;
    std::atomic<bool> processed{false};
    user.whileOpen = [&] {
        // Audio keeps running while the dialog is open.
        std::vector<float> l(16), r(16);
        float* io[2] = {l.data(), r.data()};
        // Process takes the slot lock, so it could not get through here if the module kept the
        // lock while the dialog is open.
        HV(fx, Process, io, io, 16);
        processed = true;
    };
    Browse(user);
    EXPECT_TRUE(processed);
    EXPECT_EQ(user.owner, owner);
    EXPECT_EQ(hv::Utf8(user.initialText.c_str()).find("dsp_a.dll") != std::string::npos, true)
        << hv::Utf8(user.initialText.c_str());
    EXPECT_EQ(log.calls, Seq({"button2.GetID", "button1.GetID"}));
    // The one event is the block above: the running DSP is neither quit nor reloaded by a cancel.
    EXPECT_EQ(hv::FixtureSequence(), Seq({"1:samples"}));
    EXPECT_EQ(StatePath(), hv::BesideExe(L"dsp_a.dll"));
    EXPECT_EQ(ui.notifications, 0);
}

TEST_F(BrowseTest, ChoosingADspLoadsNamesInitialisesAndNotifiesUnderTheLock) {
    OpenEditor();
    // Here the lock must be held during both calls, the reverse of a restore, where the label is
    // refreshed after the lock is released.
    LockProbe label(fx, "label2.SetText"), notify(fx, "ui.NotifyChanged");
    log.onCall = [&](const std::string& call) {
        label.OnCall(call);
        notify.OnCall(call);
    };
    hv::DialogUser user;
    user.choice = hv::BesideExe(L"dsp_b.dll");
    Browse(user);
    log.onCall = nullptr;
    // Both blocks wait on the lock and finish once it is free. Joining first puts their two
    // 2:samples events into the sequence checked below, after 2:init.
    label.Join();
    notify.Join();
    EXPECT_TRUE(label.lockHeld) << "the name label was set without the slot lock";
    EXPECT_TRUE(notify.lockHeld) << "NotifyChanged ran without the slot lock";
    EXPECT_EQ(log.calls, Seq({"button2.GetID", "button1.GetID", "label2.SetText(Fixture B)",
                              "ui.NotifyChanged"}));
    // The library's modules are listed (0, then 1, which is none) before the lock; then the
    // chosen one is loaded, under the lock, and initialised.
    EXPECT_EQ(hv::FixtureSequence(), Seq({"2:header", "2:module", "2:module", "2:header",
                                          "2:module", "2:init", "2:samples", "2:samples"}));
    EXPECT_EQ(ui.notifications, 1);
    EXPECT_EQ(StatePath(), hv::BesideExe(L"dsp_b.dll"));
    EXPECT_EQ(Name(fx), "Fixture B");
}

TEST_F(BrowseTest, ALibraryWithoutTheExportShowsInvalidAndIsOfferedNextTime) {
    Restore(L"dsp_a.dll");
    OpenEditor();
    hv::DialogUser user;
    user.choice = hv::BesideExe(L"dsp_no_export.dll");
    Browse(user);
    EXPECT_EQ(log.calls,
              Seq({"button2.GetID", "button1.GetID", "label2.SetText(Invalid DSP Plugin!)"}));
    // Looked at first, while the old DSP still runs; found wanting, the old one goes all the
    // same and no DSP is left.
    EXPECT_EQ(hv::FixtureSequence(true), Seq({"4:attach", "4:detach", "1:quit", "1:detach"}));
    EXPECT_EQ(ui.notifications, 0);
    // The refused path is not saved in the state, yet the next dialog offers it, so the two are
    // kept apart.
    EXPECT_EQ(StatePath(), L"");
    EXPECT_FALSE(hv::IsLoaded(user.choice));

    // With no choice set, the user cancels; just the text the dialog opens with matters here.
    hv::DialogUser again;  // cancels
    Browse(again);
    EXPECT_NE(hv::Utf8(again.initialText.c_str()).find("dsp_no_export.dll"), std::string::npos)
        << hv::Utf8(again.initialText.c_str());
}

TEST_F(BrowseTest, ChoosingTheLoadedLibraryAgainReloadsIt) {
    Restore(L"dsp_a.dll");
    OpenEditor();
    hv::DialogUser user;
    user.choice = hv::BesideExe(L"dsp_a.dll");
    Browse(user);
    // Listed in an instance of its own (a private copy: the slot holds the original), then
    // the running one is quit and freed and the original loaded afresh.
    EXPECT_EQ(hv::FixtureSequence(true),
              Seq({"1:attach", "1:header", "1:module", "1:module", "1:detach", "1:quit",
                   "1:detach", "1:attach", "1:header", "1:module", "1:init"}));
    EXPECT_TRUE(hv::IsLoaded(user.choice)) << "the original, not a copy";
    EXPECT_EQ(ui.notifications, 1);
    EXPECT_EQ(NameLabel().text, "Fixture A");
}

TEST_F(BrowseTest, ChoosingADspDropsTheFramesTheOldOneReturnedBeyondItsBlocks) {
    Restore(L"dsp_a.dll");
    OpenEditor();
    // Each block of 128 hands back 256 frames, so four blocks return 1024 frames for the 512
    // played.
    hv::Control().returnMode = kDoubleForever;  // every block leaves a block's frames queued
    std::vector<float> l(128), r(128);
    float* io[2] = {l.data(), r.data()};
    for (int i = 0; i < 4; ++i) {
        // Process writes its output over its input, so the buffers are filled anew for each block.
        std::fill(l.begin(), l.end(), 0.5f);
        std::fill(r.begin(), r.end(), -0.25f);
        HV(fx, Process, io, io, 128);
    }
    // The setting is shared by the fixtures, so it is put back before dsp_b is loaded and plays
    // under it.
    hv::Control().returnMode = kReturnAll;
    hv::DialogUser user;
    user.choice = hv::BesideExe(L"dsp_b.dll");  // passes audio through here
    Browse(user);
    std::fill(l.begin(), l.end(), 0.5f);
    std::fill(r.begin(), r.end(), -0.25f);
    HV(fx, Process, io, io, 128);
    for (int i = 0; i < 128; ++i) {
        // Frames left over from dsp_a would be played first and push the new block back; exact
        // equality from frame 0 shows that the queue started empty.
        ASSERT_EQ(l[i], 0.5f) << i;
        ASSERT_EQ(r[i], -0.25f) << i;
    }
}

// ---- the restart menu of a stopped DSP ----

// The effect whose editor the UI thread's timer closes, once.
AudioEffect* gClosing = nullptr;
// Set on the UI thread and polled by the code that answers the menu.
std::atomic<bool> gClosed{false};
void CALLBACK CloseTheEditor(HWND, UINT, UINT_PTR, DWORD) {
    // The timer fires again every 20 ms until it is killed; the exchange lets just the first tick
    // close the editor. The flag is set before DestroyEditor runs, but the menu's loop is on this
    // same thread and cannot take the pick until the callback returns.
    if (gClosed.exchange(true)) return;
    HV(gClosing, DestroyEditor);
}

// The host may close the editor inside the menu's loop (here: a timer of its UI thread that
// the loop runs): the pick still restarts the DSP, and nothing touches the controls the
// editor released.
TEST_F(BrowseTest, TheEditorMayCloseWhileTheRestartMenuIsOpen) {
    // A copy of its own: a library that faulted stays mapped for the rest of the process.
    const std::wstring copy = hv::BesideExe(L"restart_editor_copy.dll");
    // FALSE overwrites a copy left behind by an earlier run.
    ASSERT_TRUE(CopyFileW(hv::BesideExe(L"dsp_a.dll").c_str(), copy.c_str(), FALSE));
    hv::Restore(fx, copy);
    hv::ArrangeFault(kFaultSamples, kNullWrite, 1);
    std::vector<float> l(64), r(64);
    float* io[2] = {l.data(), r.data()};
    HV(fx, Process, io, io, 64);
    // The block above has faulted and stopped the DSP. The fault is switched off so that the
    // restarted DSP does not fault again.
    hv::Control().faultIn = kFaultNowhere;
    ASSERT_EQ(Name(fx), "Fixture A: stopped after a fault");
    OpenEditor();
    gClosing = fx;
    gClosed = false;
    // A timer without a window runs its callback when the message loop of the thread that set it
    // dispatches it. Here that is the menu's own loop, entered through Click.
    const UINT_PTR timer = SetTimer(nullptr, 0, 20, CloseTheEditor);
    hv::MenuUser menu;
    menu.pick = 0;
    menu.whileOpen = [&] {
        // Holds back the pick for up to 10 seconds, until the timer has closed the editor, so the
        // restart is carried out with the controls already released.
        for (int i = 0; i < 2000 && !gClosed; ++i) Sleep(5);
    };
    menu.Answer([&] { Click(1); });
    // Comes before the assertions, so the timer is gone even if one of them ends the test.
    KillTimer(nullptr, timer);
    ASSERT_TRUE(menu.found);
    ASSERT_TRUE(gClosed) << "the menu's loop ran no timer";
    // After the four releases comes just the notification; a label2.SetText here would mean that a
    // released label was used.
    EXPECT_EQ(log.calls, Seq({"button2.GetID", "button1.Release", "button2.Release",
                              "label1.Release", "label2.Release", "ui.NotifyChanged"}));
    EXPECT_EQ(Name(fx), "Fixture A");
    EXPECT_EQ(ui.notifications, 1);
}

}  // namespace
