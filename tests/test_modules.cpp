// Libraries of several modules, through the real Quillon.ae: the module menu after Browse
// (the real file dialog and a real popup menu, driven by keyboard), the module mark in the
// state record, and restoring any module.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "abi/DialogUser.h"
#include "abi/FixtureLog.h"
#include "abi/HostedEffect.h"
#include "abi/HostFakes.h"
#include "abi/MenuUser.h"
#include "hostview/Module.h"

namespace {

using hv::AudioEffect;

// dsp_multi's three modules, and what each does to a 16-bit sample.
const char* const kModuleNames[] = {"Multi 1", "Multi 2", "Multi 3"};
const wchar_t* const kModuleEntries[] = {L"Multi 1", L"Multi 2", L"Multi 3"};
int16_t Transformed(int module, int16_t s) {
    switch (module) {
        case 1:
            return s == -32768 ? 32767 : int16_t(-s);
        case 2:
            return int16_t(s >> 1);
        default:
            return s;
    }
}

// A 1040-byte record: `path`, its terminator, then `tail` bytes after it (the rest zero).
hv::Chunk Record(const std::wstring& path, const std::vector<uint8_t>& tail = {}) {
    hv::Chunk c = hv::ChunkFor(path);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(c.units);
    const size_t at = 2 * path.size() + 2;
    for (size_t i = 0; i < tail.size() && at + i < 1040; ++i) bytes[at + i] = tail[i];
    return c;
}

// The mark for module `index`: "QMOD", the index, the index inverted.
std::vector<uint8_t> Mark(unsigned index) {
    const unsigned inv = index ^ 0xFFFFu;
    return {'Q', 'M', 'O', 'D', uint8_t(index), uint8_t(index >> 8), uint8_t(inv), uint8_t(inv >> 8)};
}

class ModulesTest : public hv::HostedEffect {
protected:
    void SetUp() override {
        HostedEffect::SetUp();
        multi = hv::BesideExe(L"dsp_multi.dll");
        owner = CreateWindowExW(0, L"STATIC", L"host main window", WS_OVERLAPPEDWINDOW,
                                0, 0, 300, 200, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(owner, nullptr) << "no X display?";
        ui.windowHandle = owner;
        ui.ForgetControls();
        HV(fx, CreateEditor, reinterpret_cast<void*>(0x10));
        hv::ClearFixtureEvents();
    }
    void TearDown() override {
        HostedEffect::TearDown();
        DestroyWindow(owner);
    }
    void Restore(const hv::Chunk& c) { HV(fx, SetState, static_cast<const void*>(&c), 1040); }
    // The record GetState hands out.
    std::vector<uint8_t> Saved() {
        void* state = nullptr;
        EXPECT_EQ(HV(fx, GetState, &state), 1040);
        const uint8_t* b = static_cast<const uint8_t*>(state);
        return std::vector<uint8_t>(b, b + 1040);
    }
    std::string Label() { return ui.labels.at(1)->text; }
    // Clicks Browse, picks `file` in the dialog and lets `menu` answer any module menu.
    void Browse(const std::wstring& file, hv::MenuUser* menu) {
        hv::DialogUser dialog;
        dialog.choice = file;
        hv::ScopedThread t = dialog.Start();
        if (menu) menu->Start();
        HV(ui.buttons[0]->listener, OnClick, ui.buttons[0]->id);
        t.join();
        // The menu, if one came, was answered before the click returned.
        if (menu) menu->Join();
        ASSERT_TRUE(dialog.found) << "the file dialog did not appear";
    }
    // Runs a block of 16-bit-exact samples; true when each came back as `module` makes it.
    bool SoundsLike(int module) {
        std::vector<float> l(256), r(256);
        std::vector<int16_t> in(512);
        for (int i = 0; i < 256; ++i) {
            in[2 * i] = int16_t(i * 97 - 12000);
            in[2 * i + 1] = int16_t(7000 - i * 53);
            l[i] = in[2 * i] / 32768.0f;
            r[i] = in[2 * i + 1] / 32768.0f;
        }
        float* io[2] = {l.data(), r.data()};
        HV(fx, Process, io, io, 256);
        for (int i = 0; i < 256; ++i) {
            if (l[i] != Transformed(module, in[2 * i]) / 32768.0f) return false;
            if (r[i] != Transformed(module, in[2 * i + 1]) / 32768.0f) return false;
        }
        return true;
    }
    // Name, label, audio and the saved record all say module `module` of `path`.
    void ExpectRunning(int module, const std::wstring& path) {
        EXPECT_EQ(Name(fx), kModuleNames[module]);
        EXPECT_EQ(Label(), kModuleNames[module]);
        EXPECT_TRUE(SoundsLike(module));
        const std::vector<uint8_t> saved = Saved();
        EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(saved.data())), path);
        const std::vector<uint8_t> mark = Mark(module);
        EXPECT_TRUE(std::equal(mark.begin(), mark.end(), saved.begin() + 2 * path.size() + 2))
            << "no mark for module " << module;
    }

    std::wstring multi;
    HWND owner = nullptr;
};

TEST_F(ModulesTest, BrowseOffersEveryModuleAndRunsTheOnePicked) {
    for (int pick : {2, 0, 1}) {
        SCOPED_TRACE(pick);
        hv::MenuUser menu;
        menu.pick = pick;
        Browse(multi, &menu);
        ASSERT_TRUE(menu.found) << "no module menu";
        EXPECT_EQ(menu.entries, std::vector<std::wstring>(kModuleEntries, kModuleEntries + 3));
        ExpectRunning(pick, multi);
        EXPECT_EQ(ui.notifications, 1);
        ui.notifications = 0;
    }
}

TEST_F(ModulesTest, TheRunningModuleIsCheckedWhenItsLibraryIsChosenAgain) {
    Restore(Record(multi, Mark(1)));
    ExpectRunning(1, multi);
    hv::MenuUser menu;
    menu.pick = 1;
    // The same file under another spelling is the same library.
    std::wstring upper = multi;
    for (wchar_t& ch : upper) ch = towupper(ch);
    Browse(upper, &menu);
    ASSERT_TRUE(menu.found);
    EXPECT_EQ(menu.checked, std::vector<bool>({false, true, false}));
    // Another library of the same modules is not the running one: nothing is checked.
    const std::wstring other = hv::BesideExe(L"dsp_multi_other.dll");
    ASSERT_TRUE(CopyFileW(multi.c_str(), other.c_str(), FALSE));
    hv::MenuUser again;
    again.pick = 0;
    Browse(other, &again);
    EXPECT_EQ(again.checked, std::vector<bool>({false, false, false}));
    ExpectRunning(0, other);
    hv::Restore(fx, L"");
    DeleteFileW(other.c_str());
}

TEST_F(ModulesTest, ADismissedMenuChangesNothingAndAudioFlowsWhileItIsOpen) {
    Restore(Record(multi, Mark(2)));
    const std::vector<uint8_t> before = Saved();
    hv::ClearFixtureEvents();
    ui.log->Clear();
    hv::MenuUser menu;  // Escape
    bool processed = false;
    menu.whileOpen = [&] { processed = SoundsLike(2); };
    Browse(hv::BesideExe(L"dsp_multi.dll"), &menu);
    ASSERT_TRUE(menu.found);
    EXPECT_TRUE(processed) << "no audio through the running module while the menu was open";
    EXPECT_EQ(Saved(), before);
    ExpectRunning(2, multi);
    EXPECT_EQ(ui.notifications, 0);
    EXPECT_TRUE(hv::FixtureEventsOf(kEvQuit).empty()) << "the running DSP was unloaded";
    // The next dialog opens on the running DSP's path, not on the one dismissed.
    const std::wstring other = hv::BesideExe(L"dsp_multi_dismissed.dll");
    ASSERT_TRUE(CopyFileW(multi.c_str(), other.c_str(), FALSE));
    hv::MenuUser dismiss;
    Browse(other, &dismiss);
    hv::DialogUser cancel;
    hv::ScopedThread t = cancel.Start();
    HV(ui.buttons[0]->listener, OnClick, ui.buttons[0]->id);
    t.join();
    EXPECT_NE(hv::Utf8(cancel.initialText.c_str()).find("dsp_multi.dll"), std::string::npos)
        << hv::Utf8(cancel.initialText.c_str());
    DeleteFileW(other.c_str());
}

TEST_F(ModulesTest, ALibraryOfOneModuleShowsNoMenuAndSavesModuleZero) {
    const std::wstring a = hv::BesideExe(L"dsp_a.dll");
    hv::MenuUser menu;  // would dismiss a menu; none may come
    Browse(a, &menu);
    EXPECT_FALSE(menu.found);
    EXPECT_EQ(Name(fx), "Fixture A");
    const std::vector<uint8_t> saved = Saved();
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(saved.data())), a);
    const std::vector<uint8_t> mark = Mark(0);
    EXPECT_TRUE(std::equal(mark.begin(), mark.end(), saved.begin() + 2 * a.size() + 2));
}

TEST_F(ModulesTest, RecordsRestoreTheModuleTheirMarkNames) {
    const struct {
        const char* name;
        std::vector<uint8_t> tail;
        int module;  // -1: nothing loads
    } cases[] = {
        {"no mark (saved before marks)", {}, 0},
        {"module 0", Mark(0), 0},
        {"module 1", Mark(1), 1},
        {"module 2", Mark(2), 2},
        {"a module the library lacks", Mark(3), -1},
        {"a module far beyond", Mark(40000), -1},
        {"the index not inverted after it", {'Q', 'M', 'O', 'D', 1, 0, 1, 0}, 0},
        {"the inverse off by one", {'Q', 'M', 'O', 'D', 2, 0, 0xFC, 0xFF}, 0},
        {"lower case", {'q', 'm', 'o', 'd', 1, 0, 0xFE, 0xFF}, 0},
        {"the mark one byte late", {0, 'Q', 'M', 'O', 'D', 1, 0, 0xFE, 0xFF}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restore(Record(multi, c.tail));
        if (c.module < 0) {
            EXPECT_EQ(StatePath(), L"");
            EXPECT_EQ(Name(fx), "Quillon");
            EXPECT_EQ(Label(), "none");
        } else {
            ExpectRunning(c.module, multi);
        }
    }
    // Random bytes after the terminator never pass for a mark.
    std::mt19937 rng(42);
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> tail(1040);
        for (uint8_t& b : tail) b = uint8_t(rng());
        if (i % 2) std::memcpy(tail.data(), "QMOD", 4);  // even behind a real tag
        Restore(Record(multi, tail));
        ASSERT_EQ(Name(fx), kModuleNames[0]) << "random tail " << i;
    }
}

TEST_F(ModulesTest, EveryModuleRoundTripsThroughTheEffectsOwnRecord) {
    for (int module = 0; module < 3; ++module) {
        SCOPED_TRACE(module);
        Restore(Record(multi, Mark(module)));
        const std::vector<uint8_t> saved = Saved();
        hv::Restore(fx, L"");
        HV(fx, SetState, static_cast<const void*>(saved.data()), 1040);
        ExpectRunning(module, multi);
        // An old choice left behind the terminator never comes back: a shorter path gets
        // its own mark, for module 0 too.
        hv::Restore(fx, hv::BesideExe(L"dsp_a.dll"));
        const std::vector<uint8_t> after = Saved();
        HV(fx, SetState, static_cast<const void*>(after.data()), 1040);
        EXPECT_EQ(Name(fx), "Fixture A");
    }
}

TEST_F(ModulesTest, PathsTooLongForTheMarkRestoreModuleZeroAndSaveNone) {
    // The library under spellings 515 to 519 units long: padded with ".\" (and one
    // "x\..\" for an odd count), which the loader takes as the same file.
    const std::wstring folder = hv::BesideExe(L""), name = L"dsp_multi.dll";
    for (size_t units : {515u, 516u, 517u, 518u, 519u}) {
        SCOPED_TRACE(units);
        size_t pad = units - folder.size() - name.size();
        std::wstring path = folder;
        if (pad % 2) {
            path += L"x\\..\\";
            pad -= 5;
        }
        for (size_t i = 0; i < pad / 2; ++i) path += L".\\";
        path += name;
        ASSERT_EQ(path.size(), units);
        const bool fits = units <= 515;
        // A mark for module 2 as far as it fits in the record.
        Restore(Record(path, Mark(2)));
        ASSERT_EQ(StatePath(), path) << "the loader refused the long spelling";
        EXPECT_EQ(Name(fx), kModuleNames[fits ? 2 : 0]);
        const std::vector<uint8_t> saved = Saved();
        // Where no mark fits, GetState writes none: the bytes after the terminator are
        // what the record brought.
        const hv::Chunk brought = Record(path, Mark(2));
        const uint8_t* b = reinterpret_cast<const uint8_t*>(brought.units);
        EXPECT_TRUE(std::equal(saved.begin(), saved.end(), b)) << "the record changed";
    }
}

TEST_F(ModulesTest, AFaultInOneModuleStopsItAndItsRecordKeepsTheModule) {
    Restore(Record(multi, Mark(2)));
    hv::ArrangeFault(kFaultSamples, kNullWrite, 12);
    std::vector<float> l(64, 0.5f), r(64, 0.5f);
    float* io[2] = {l.data(), r.data()};
    HV(fx, Process, io, io, 64);
    hv::Control().faultIn = kFaultNowhere;
    EXPECT_EQ(Name(fx), "Multi 3: stopped after a fault");
    const std::vector<uint8_t> saved = Saved();
    const std::vector<uint8_t> mark = Mark(2);
    EXPECT_TRUE(std::equal(mark.begin(), mark.end(), saved.begin() + 2 * multi.size() + 2));
    // Reopening the project tries the same module again.
    HV(fx, SetState, static_cast<const void*>(saved.data()), 1040);
    ExpectRunning(2, multi);
}

TEST_F(ModulesTest, AFaultWhileTheModulesAreCountedMakesTheLibraryUnloadable) {
    hv::Restore(fx, hv::BesideExe(L"dsp_a.dll"));
    hv::ArrangeFault(kFaultModule, kIllegalInstruction, 12);
    const std::wstring copy = hv::BesideExe(L"dsp_multi_faults.dll");
    ASSERT_TRUE(CopyFileW(multi.c_str(), copy.c_str(), FALSE));
    Browse(copy, nullptr);
    hv::Control().faultIn = kFaultNowhere;
    EXPECT_EQ(Label(), "Invalid DSP Plugin!");
    EXPECT_EQ(StatePath(), L"");
    EXPECT_EQ(ui.notifications, 0);
}

}  // namespace
