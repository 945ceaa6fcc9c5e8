// The module's own code, linked in: the DSP slot's load logic, the grow-only rule and the
// object model's internals. Host-side objects are still the test host's fakes.
#include <gtest/gtest.h>

#include <cmath>

#include "abi/FixtureLog.h"
#include "abi/HostFakes.h"
#include "hostview/Module.h"
#include "dsp/DspLibrary.h"
#include "dsp/DspSlot.h"
#include "effect/QuillonPlugin.h"
#include "framework/CRString.h"

// Drives a QuillonPlugin from both sides at once: through the host's view of its interface, and
// through the concrete class, whose slot, sample buffer and rate the tests read directly. The
// SlotTest fixture makes an effect with GetEffect and initialises it with a fake host, then closes
// and releases it after the test. Fixture DSP libraries beside the executable record events, and
// comparing these as ordered sequences shows when a DSP is attached, asked for its module, quit
// and detached. Load and Unload hold the slot's lock around the loading code. The StringTest cases
// need no effect and check CRString's lengths and reference count.
extern "C" RAudioEffect** __stdcall GetEffect(RAudioEffect** location);

namespace {

using Seq = std::vector<std::string>;

// The cast changes only the type: no reference is taken, so the caller still owes the string its
// Release.
hv::String* View(RString* s) {
    return reinterpret_cast<hv::String*>(s);
}

// One effect made through the linked-in GetEffect and initialised with the fakes.
class SlotTest : public testing::Test {
protected:
    void SetUp() override {
        // The fixture controls are shared by the tests of this process, and
        // NameFollowsTheModuleDescription leaves them changed, so each test resets them first.
        hv::ResetFixtureControl();
        RAudioEffect* fx = nullptr;
        GetEffect(&fx);
        effect = static_cast<QuillonPlugin*>(fx);
        view = reinterpret_cast<hv::AudioEffect*>(fx);
        ASSERT_EQ(HV(view, Init, 0, 9980, static_cast<hv::PluginHost*>(&host)), 1);
        hv::ClearFixtureEvents();
    }
    void TearDown() override {
        // Some tests have closed the effect already, so Close has to bear a second call. Release
        // must answer 0, which makes a reference leaked by a test fail here.
        HV(view, Close);
        EXPECT_EQ(HV(view, Release), 0);
    }

    // LoadModule takes no argument and reads the path from the slot, so the path is copied there
    // first. wcscpy checks no length: the full path must fit the slot's array.
    bool Load(const wchar_t* file) {
        wcscpy(slot().path, hv::BesideExe(file).c_str());
        SlotLock hold(slot());
        return slot().LoadModule();
    }
    void Unload() {
        SlotLock hold(slot());
        slot().UnloadModule();
    }
    DspSlot& slot() { return effect->slot(); }

    // Declaration order matters: ui and host are given pointers to members above them, and
    // destruction runs in reverse. TearDown comes before that, so the effect lets go of the host
    // while the fake still exists.
    hv::CallLog log;
    hv::FakeHostUI ui{&log};
    hv::FakeHost host{&log, &ui};
    QuillonPlugin* effect = nullptr;
    hv::AudioEffect* view = nullptr;
};

TEST_F(SlotTest, LoadHandsTheModuleAWinampWindowAndItsLibrary) {
    // A real window is needed, because GetWindow is asked below for the owner of the module's
    // parent window.
    HWND main = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(main, nullptr) << "no X display?";
    slot().mainWindow = main;
    ASSERT_TRUE(Load(L"dsp_a.dll"));
    const std::wstring path = hv::BesideExe(L"dsp_a.dll");
    ASSERT_NE(slot().module, nullptr);
    EXPECT_EQ(slot().library, GetModuleHandleW(path.c_str()));
    // Its parent is a window of the module's own that answers as Winamp's, owned by the
    // host's main window.
    HWND parent = slot().module->parentWindow;
    char cls[32] = {};
    GetClassNameA(parent, cls, sizeof cls);
    EXPECT_STREQ(cls, "Winamp v1.x");
    EXPECT_EQ(GetWindow(parent, GW_OWNER), main);
    // A default window procedure answers 0 to WM_USER, so this value proves that the module's own
    // window handles the message.
    EXPECT_EQ(SendMessageA(parent, WM_USER, 0, 0), 0x5666);
    EXPECT_EQ(slot().module->libraryInstance, slot().library);
    // Export once, getter once with 0, and no initialise yet.
    EXPECT_EQ(hv::FixtureSequence(), Seq({"1:header", "1:module"}));
    EXPECT_EQ(hv::FixtureEventsOf(kEvGetModule).at(0).frames, 0);
    EXPECT_EQ(std::wstring(slot().path), path);
    Unload();
    EXPECT_FALSE(IsWindow(parent)) << "the window outlived its DSP";
    // Destroying an owner also destroys the windows it owns, so this has to wait until Unload has
    // been seen to remove the parent window itself.
    DestroyWindow(main);
}

TEST_F(SlotTest, EveryFailedLoadFreesTheLibraryAndLeavesNoModule) {
    const wchar_t* files[] = {L"missing.dll", L"not_a_library.dll", L"dsp_no_export.dll",
                              L"dsp_null_header.dll", L"dsp_null_module.dll"};
    // One slot takes the failures in a row, so each load also starts from whatever the previous
    // failure left behind.
    for (const wchar_t* file : files) {
        SCOPED_TRACE(hv::Utf8(file));
        const std::wstring path = hv::BesideExe(file);
        EXPECT_FALSE(Load(file));
        EXPECT_EQ(slot().module, nullptr);
        EXPECT_EQ(slot().library, nullptr);
        EXPECT_FALSE(hv::IsLoaded(path));
        // The path that failed stays in the slot.
        EXPECT_EQ(std::wstring(slot().path), path);
    }
}

TEST_F(SlotTest, ReplacingQuitsAndFreesBeforeTheNextLoad) {
    ASSERT_TRUE(Load(L"dsp_a.dll"));
    hv::ClearFixtureEvents();
    Unload();
    EXPECT_FALSE(hv::IsLoaded(hv::BesideExe(L"dsp_a.dll")));
    ASSERT_TRUE(Load(L"dsp_b.dll"));
    // Passing true adds the attach and detach events. DSP 1's detach must precede DSP 2's attach,
    // so the two libraries are never loaded together.
    EXPECT_EQ(hv::FixtureSequence(true),
              Seq({"1:quit", "1:detach", "2:attach", "2:header", "2:module"}));
}

TEST_F(SlotTest, UnloadWithoutAModuleCallsNothing) {
    ASSERT_TRUE(Load(L"dsp_a.dll"));
    Unload();
    // Cleared after the first Unload, which does quit the DSP, so that a second quit from the next
    // two calls would show.
    hv::ClearFixtureEvents();
    Unload();
    Unload();
    EXPECT_TRUE(hv::FixtureEvents().empty());
    EXPECT_EQ(slot().module, nullptr);
}

TEST_F(SlotTest, CloseUnloadsAndKeepsThePath) {
    ASSERT_TRUE(Load(L"dsp_a.dll"));
    HV(view, Close);
    EXPECT_EQ(hv::FixtureSequence(true),
              Seq({"1:attach", "1:header", "1:module", "1:quit", "1:detach"}));
    EXPECT_EQ(slot().module, nullptr);
    EXPECT_EQ(std::wstring(slot().path), hv::BesideExe(L"dsp_a.dll"));
}

TEST_F(SlotTest, NameFollowsTheModuleDescription) {
    // Lengths count UTF-16 units while text is UTF-8: the bytes F0 9F 8E B8 are U+1F3B8, stored as
    // the pair D83C DFB8, hence 2. Null and empty both have length 0, and only the text tells them
    // apart.
    struct Case {
        const char* description;
        int32_t length;
        const char* text;
    } cases[] = {
        {"Fixture A", 9, "Fixture A"},
        {"", 0, ""},
        {nullptr, 0, "<null>"},
        {"\xc3\xa9", 1, "\xc3\xa9"},                  // two-byte character: one unit
        {"\xf0\x9f\x8e\xb8", 2, "\xf0\x9f\x8e\xb8"},  // outside the BMP: two units
    };
    hv::Control().useDescription = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        hv::Control().description = c.description;
        ASSERT_TRUE(Load(L"dsp_a.dll"));
        hv::String* name = nullptr;
        HV(view, GetName, &name);
        EXPECT_EQ(HV(name, GetLength), c.length);
        EXPECT_EQ(hv::Text(name), c.text);
        HV(name, Release);
        Unload();
    }
}

TEST_F(SlotTest, ResetSlotForgetsWithoutCallingAnything) {
    ASSERT_TRUE(Load(L"dsp_a.dll"));
    // Kept because ResetSlot clears the slot's pointers without freeing anything; the test needs
    // it to free the library at the end.
    DspLibrary* instance = slot().instance;
    hv::ClearFixtureEvents();
    // A slot is reset once, when its effect is made; do it again on a loaded one.
    slot().gate.Delete();
    slot().ResetSlot();
    EXPECT_TRUE(hv::FixtureEvents().empty());
    EXPECT_EQ(slot().module, nullptr);
    EXPECT_EQ(slot().library, nullptr);
    EXPECT_EQ(slot().path[0], 0);
    EXPECT_EQ(slot().mainWindow, nullptr);
    EXPECT_TRUE(hv::IsLoaded(hv::BesideExe(L"dsp_a.dll")));
    FreeDspLibrary(instance);
    EXPECT_FALSE(hv::IsLoaded(hv::BesideExe(L"dsp_a.dll")));
}

TEST_F(SlotTest, InitStoresTheMainWindowOnlyWhenItSucceeds) {
    struct Case {
        int32_t version, answer;
        bool stored;
    } cases[] = {{9980, 0, true}, {9979, 0, false}, {9981, 0, false}, {9980, 1, false}};
    for (const Case& c : cases) {
        // The Init that ends each round may store the suite's window, so the field is cleared
        // before the next case.
        slot().mainWindow = nullptr;
        // These fakes last for one round of the loop. The effect has to be given the suite's host
        // again before they are destroyed, or it would keep pointers to dead objects.
        hv::CallLog log2;
        hv::FakeHostUI ui2{&log2};
        ui2.mainWindow = reinterpret_cast<HWND>(0x5150);
        hv::FakeHost host2{&log2, &ui2};
        host2.answer = c.answer;
        HV(view, Init, 0, c.version, static_cast<hv::PluginHost*>(&host2));
        EXPECT_EQ(slot().mainWindow, c.stored ? ui2.mainWindow : nullptr) << c.version;
        // Leave the effect holding the suite's own host again.
        HV(view, Init, 0, 9980, static_cast<hv::PluginHost*>(&host));
    }
}

TEST_F(SlotTest, GrowOnlyRule) {
    // The steps build on each other: 256 fits in 512 and keeps the buffer, 1024 replaces it, and
    // 1025 gives exactly 1025, with no rounding up.
    struct Step {
        int32_t frames;
        int32_t capacity;
        bool replaced;
    } steps[] = {{512, 512, true},
                 {256, 512, false},
                 {1024, 1024, true},
                 {0, 1024, false},
                 {-1, 1024, false},
                 {1025, 1025, true},
                 // A byte size past 32 bits cannot be had: nothing changes.
                 {0x40000000, 1025, false},
                 {0x7fffffff, 1025, false}};
    for (const Step& s : steps) {
        const short* before = effect->samples();
        HV(view, SetBlockSize, s.frames);
        EXPECT_EQ(effect->capacity(), s.capacity) << s.frames;
        // The heap may hand a replaced buffer the same address; a kept one keeps it.
        if (!s.replaced) {
            EXPECT_EQ(effect->samples(), before) << s.frames;
        }
        EXPECT_NE(effect->samples(), nullptr);
        // On a cache line, whatever the heap hands out.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(effect->samples()) % 64, 0u) << s.frames;
    }
    HV(view, Close);
    EXPECT_EQ(effect->capacity(), 0);
    EXPECT_EQ(effect->samples(), nullptr);
    // Close took the capacity back to 0, so 256, which changed nothing earlier, now allocates.
    HV(view, SetBlockSize, 256);
    EXPECT_EQ(effect->capacity(), 256);
}

TEST_F(SlotTest, SampleRateIsTruncatedAndOutOfRangeIgnored) {
    // The order of the cases matters. 48000 is stored just before the five values that have no
    // int32 form, so reading 48000 after them shows the old rate was kept. Both 0.9 and -0.9
    // truncate towards zero, and 0 is stored like any other rate.
    struct Case {
        float rate;
        int32_t want;
    } cases[] = {{44100.0f, 44100},  {44100.9f, 44100}, {0.9f, 0},      {-0.9f, 0},
                 {0.5f, 0},          {48000.0f, 48000}, {NAN, 48000},   {INFINITY, 48000},
                 {-INFINITY, 48000}, {3e9f, 48000},     {-3e9f, 48000}, {96000.5f, 96000}};
    EXPECT_EQ(effect->sampleRate(), 44100);
    for (const Case& c : cases) {
        HV(view, SetSampleRate, c.rate);
        EXPECT_EQ(effect->sampleRate(), c.want) << c.rate;
    }
}

TEST_F(SlotTest, EachEffectHasASlotOfItsOwn) {
    ASSERT_TRUE(Load(L"dsp_a.dll"));
    RAudioEffect* second = nullptr;
    GetEffect(&second);
    QuillonPlugin* other = static_cast<QuillonPlugin*>(second);
    EXPECT_NE(slot().module, nullptr) << "a new effect forgot the running module";
    EXPECT_EQ(other->slot().module, nullptr);
    EXPECT_EQ(other->slot().path[0], 0);
    EXPECT_NE(&other->slot().gate, &slot().gate);
    // The first effect's gate is free while the second's is held.
    {
        SlotLock hold(other->slot());
        EXPECT_TRUE(other->slot().gate.Held());
        EXPECT_FALSE(slot().gate.Held());
    }
    // The second effect was never initialised. Its release must leave the first one's DSP running,
    // which the name read below confirms.
    second->Release();
    hv::String* name = nullptr;
    HV(view, GetName, &name);
    EXPECT_EQ(hv::Text(name), "Fixture A");
    HV(name, Release);
}

TEST_F(SlotTest, DestructionUnloadsItsDspThenReleasesUIThenHost) {
    RAudioEffect* fx = nullptr;
    GetEffect(&fx);
    hv::AudioEffect* other = reinterpret_cast<hv::AudioEffect*>(fx);
    HV(other, Init, 0, 9980, static_cast<hv::PluginHost*>(&host));
    hv::Restore(other, hv::BesideExe(L"dsp_b.dll"));
    // Both records are cleared after the restore has loaded the DSP, so what follows holds the
    // destruction alone.
    log.Clear();
    hv::ClearFixtureEvents();
    // Released without Close: its DSP is quit and its library freed all the same.
    EXPECT_EQ(HV(other, Release), 0);
    EXPECT_EQ(hv::FixtureSequence(true), Seq({"2:quit", "2:detach"}));
    EXPECT_FALSE(hv::IsLoaded(hv::BesideExe(L"dsp_b.dll")));
    EXPECT_EQ(log.calls, Seq({"ui.Release", "host.Release"}));
}

TEST(StringTest, LengthsCountUtf16Units) {
    struct Case {
        RString* s;
        int32_t length;
        bool nullText;
    } cases[] = {
        {CRString::FromUtf8(""), 0, false},
        {CRString::FromUtf8(nullptr), 0, true},
        {CRString::FromUtf8("caf\xc3\xa9"), 4, false},
        {CRString::FromUtf8("\xf0\x9f\x8e\xb8!"), 3, false},
        {CRString::FromWide(L"abcde"), 5, false},
        {CRString::FromWide(L""), 0, false},
        {CRString::FromWide(nullptr), 0, true},
    };
    for (const Case& c : cases) {
        hv::String* s = View(c.s);
        EXPECT_EQ(HV(s, GetLength), c.length);
        // The marker is neither null nor a string, so a GetText that stored nothing could not pass
        // for one that answered null.
        const wchar_t* text = reinterpret_cast<const wchar_t*>(0xdeadbeef);
        HV(s, GetText, &text);
        EXPECT_EQ(text == nullptr, c.nullText);
        if (text) {
            EXPECT_EQ(static_cast<int32_t>(wcslen(text)), c.length);
        }
        EXPECT_EQ(HV(s, Release), 0);
    }
}

TEST(StringTest, OneCountServesBothParts) {
    // The count starts at 1 and moves between 1 and 2 whichever base makes the call, so both bases
    // must share it. The last Release, made through CRUnknown, destroys the whole object.
    RString* s = CRString::FromWide(L"x");
    CRString* whole = static_cast<CRString*>(s);
    CRUnknown* base = whole;
    EXPECT_EQ(HV(View(s), AddRef), 2);
    EXPECT_EQ(base->Release(), 1);
    EXPECT_EQ(base->AddRef(), 2);
    EXPECT_EQ(HV(View(s), Release), 1);
    void* out = reinterpret_cast<void*>(0xdeadbeef);
    EXPECT_EQ(base->QueryInterface(7, &out), static_cast<int32_t>(0x80004002u));
    // A refused query leaves the caller's pointer as it was, on either interface, instead of
    // setting it to null.
    EXPECT_EQ(out, reinterpret_cast<void*>(0xdeadbeef));
    EXPECT_EQ(HV(View(s), QueryInterface, 7u, &out), hv::kNoInterface);
    EXPECT_EQ(out, reinterpret_cast<void*>(0xdeadbeef));
    EXPECT_EQ(base->Release(), 0);
}

}  // namespace
