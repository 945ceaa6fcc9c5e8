// Each effect's own DSP settings, through the real Quillon.ae and a fixture DSP that keeps
// one setting each way real DSPs keep theirs (SettingsFixture.h), and through the reference
// host for new processes. The program runs with an APPDATA, a TMP and a copy of the fixture
// of its own (settings-test-<pid> beside it), and clears the fixture's registry key, so no
// other program's settings are seen or left.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "abi/FixtureLog.h"
#include "abi/HostedEffect.h"
#include "abi/HostFakes.h"
#include "abi/HostProcess.h"
#include "abi/MenuUser.h"
#include "abi/StateRecords.h"
#include "fixtures/SettingsFixture.h"
#include "hostview/Module.h"
#include "refhost/Wav.h"

namespace {

SettingsFixtureState gState;

}  // namespace

extern "C" __declspec(dllexport) SettingsFixtureState* __cdecl SettingsFixtureGetState() {
    return &gState;
}

namespace {

using Values = std::array<int, kSettingsPlaces>;
using hv::HasSettingsBlock;
using hv::IdOf;
using hv::LoadRecord;
using hv::NamesOwnProcess;
using hv::OwnProcessRecord;
using hv::PathUnits;
using hv::Record;
using hv::WithSettings;
const Values kDefaults = SETTINGS_FIXTURE_DEFAULTS;

std::wstring gRoot;     // this process's folder, with a trailing backslash
std::wstring gAppData;  // its APPDATA
std::wstring gDsp;      // its copy of the fixture
std::wstring gWidth;    // its copy of the sample DSP

std::wstring WinampIni() {
    return gAppData + L"\\Quillon\\winamp.ini";
}
std::wstring PluginsIni() {
    return gAppData + L"\\Quillon\\Plugins\\settings_fixture.ini";
}
std::wstring BesideIni() {
    return gDsp.substr(0, gDsp.find_last_of(L'\\')) + L"\\dsp_settings.ini";
}
std::wstring Stores() {
    return gAppData + L"\\Quillon\\Settings";
}
using hv::Quote;
using hv::Exists;

using hv::RemoveTree;

// The files of a folder, names only.
std::set<std::wstring> FilesIn(const std::wstring& folder) {
    std::set<std::wstring> out;
    WIN32_FIND_DATAW f;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &f);
    if (find == INVALID_HANDLE_VALUE) return out;
    do {
        if (!(f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) out.insert(f.cFileName);
    } while (FindNextFileW(find, &f));
    FindClose(find);
    return out;
}

// ---- the shared places, as any other program sees them (this program's calls are its own) ----

void SetShared(const Values& v) {
    WritePrivateProfileStringW(L"SettingsFixture", L"Value", std::to_wstring(v[0]).c_str(),
                               WinampIni().c_str());
    WritePrivateProfileStringW(L"SettingsFixture", L"Value", std::to_wstring(v[1]).c_str(),
                               PluginsIni().c_str());
    WritePrivateProfileStringW(L"SettingsFixture", L"Value", std::to_wstring(v[2]).c_str(),
                               BesideIni().c_str());
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, SETTINGS_FIXTURE_KEY, 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD d = static_cast<DWORD>(v[3]);
    RegSetValueExW(key, L"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), 4);
    RegCloseKey(key);
}

Values Shared() {
    Values v;
    v[0] = GetPrivateProfileIntW(L"SettingsFixture", L"Value", -1, WinampIni().c_str());
    v[1] = GetPrivateProfileIntW(L"SettingsFixture", L"Value", -1, PluginsIni().c_str());
    v[2] = GetPrivateProfileIntW(L"SettingsFixture", L"Value", -1, BesideIni().c_str());
    DWORD d = 0, size = 4;
    v[3] = RegGetValueW(HKEY_CURRENT_USER, SETTINGS_FIXTURE_KEY, L"Value", RRF_RT_REG_DWORD,
                        nullptr, &d, &size) == ERROR_SUCCESS
               ? static_cast<int>(d)
               : -1;
    return v;
}

void ForgetShared() {
    for (const std::wstring& f : {WinampIni(), PluginsIni(), BesideIni()}) DeleteFileW(f.c_str());
    RegDeleteTreeW(HKEY_CURRENT_USER, SETTINGS_FIXTURE_KEY);
    // The tests' own key goes once no other test program's is in it.
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Quillon Tests");
}

// The folder of the process with id `pid`.
std::wstring RootOf(DWORD pid) {
    return hv::ProcessFolder(L"settings-test-", pid);
}

// Removes what processes that are gone left (a library left mapped, its copy with it).
void RemoveStaleRoots() {
    hv::RemoveFoldersOfEndedProcesses(L"settings-test-");
}

class PrivateSettings : public testing::Environment {
public:
    void SetUp() override {
        RemoveStaleRoots();
        gRoot = RootOf(GetCurrentProcessId()) + L"\\";
        RemoveTree(gRoot.substr(0, gRoot.size() - 1));
        CreateDirectoryW(gRoot.c_str(), nullptr);
        gAppData = gRoot + L"appdata";
        for (const wchar_t* sub : {L"appdata", L"temp", L"dsp", L"width"}) {
            CreateDirectoryW((gRoot + sub).c_str(), nullptr);
        }
        SetEnvironmentVariableW(L"APPDATA", gAppData.c_str());
        SetEnvironmentVariableW(L"TMP", (gRoot + L"temp").c_str());
        SetEnvironmentVariableW(L"TEMP", (gRoot + L"temp").c_str());
        gDsp = gRoot + L"dsp\\dsp_settings.dll";
        gWidth = gRoot + L"width\\stereo_width.dll";
        CopyFileW(hv::BesideExe(L"dsp_settings.dll").c_str(), gDsp.c_str(), FALSE);
        CopyFileW(hv::BesideExe(L"stereo_width.dll").c_str(), gWidth.c_str(), FALSE);
        // The module makes its Plugins folder when it first serves a DSP; the test writes
        // there before that.
        CreateDirectoryW((gAppData + L"\\Quillon").c_str(), nullptr);
        CreateDirectoryW((gAppData + L"\\Quillon\\Plugins").c_str(), nullptr);
        ForgetShared();
    }
    void TearDown() override {
        ForgetShared();
        RemoveTree(gRoot.substr(0, gRoot.size() - 1));
    }
};
const auto* const kPrivateSettings = testing::AddGlobalTestEnvironment(new PrivateSettings);

// ---- records ----

std::wstring StoreFile(const Record& r) {
    return Stores() + L"\\" + IdOf(r) + L".ini";
}

std::wstring SaveRecord(const Record& r, const wchar_t* name) {
    const std::wstring path = gRoot + name;
    hv::SaveRecord(r, path);
    return path;
}

// A record as older builds wrote it: the path, and (with `mark`) module 0's mark.
Record OldRecord(const std::wstring& path, bool mark) {
    const hv::Chunk c = mark ? hv::ChunkFor(path, 0) : hv::ChunkFor(path);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(c.units);
    return Record(b, b + 1040);
}

// ---- effects ----

// One effect with host objects of its own, so that its Config can be clicked.
struct Effect : hv::OwnedEffect {
    explicit Effect(hv::Module& module) : OwnedEffect(module) { HV(fx, SetBlockSize, 64); }

    using OwnedEffect::Restore;
    void Restore(const Record& r) { hv::Restore(*this, r); }
    Record Saved() { return hv::Saved(*this); }
    // What it plays: the fixture's four settings, in its first two frames.
    Values Plays() {
        float l[4] = {}, r[4] = {};
        float* in[2] = {l, r};
        HV(fx, Process, in, in, 4);
        return {int(l[0] * 32768), int(r[0] * 32768), int(l[1] * 32768), int(r[1] * 32768)};
    }
    // The DSP's own Config, which sets `v`.
    void Configure(const Values& v) {
        std::copy(v.begin(), v.end(), gState.next);
        hv::ClickConfig(*this);
    }
};

// ---- the reference host ----

hv::HostRun Host(const std::wstring& args) {
    const std::wstring o = gRoot + L"host.out", e = gRoot + L"host.err";
    return hv::HostProcess(args, o, e).Finish();
}

// What a render of `args` plays: the first two frames' samples, as the fixture's settings.
Values Rendered(const std::wstring& args) {
    const std::wstring wav = gRoot + L"rendered.wav";
    DeleteFileW(wav.c_str());
    const hv::HostRun r = Host(L"render --seconds 0.05 " + args + L" --out " + Quote(wav));
    EXPECT_EQ(r.exitCode, 0u) << r.err << r.out;
    qh::Audio a;
    std::string error;
    if (!qh::ReadWav(wav, a, error) || a.frames() < 2) {
        ADD_FAILURE() << "no output: " << error << "\n" << r.err;
        return {};
    }
    return {int(a.left[0] * 32768), int(a.right[0] * 32768), int(a.left[1] * 32768),
            int(a.right[1] * 32768)};
}

Values RenderedState(const std::wstring& file) {
    return Rendered(L"--state " + Quote(file));
}

class SettingsTest : public hv::HostedEffect {
protected:
    void SetUp() override {
        HostedEffect::SetUp();
        gState = SettingsFixtureState{};
        ForgetShared();
        RemoveTree(Stores());
    }
    void TearDown() override {
        HostedEffect::TearDown();
        gState = SettingsFixtureState{};
    }
};

// ---- each effect's own settings ----

TEST_F(SettingsTest, TwoEffectsSetDifferentlyKeepTheirOwnSettingsWhileTheyRunAndInANewProcess) {
    const Values a = {101, 102, 103, 104}, b = {201, 202, 203, 204};
    for (bool lookUp : {false, true}) {
        SCOPED_TRACE(lookUp ? "the DSP looks its functions up with GetProcAddress"
                            : "the DSP calls through its import table");
        ForgetShared();
        gState = SettingsFixtureState{};
        gState.lookUp = lookUp;
        Record ra, rb;
        {
            // The second runs from a private copy.
            Effect first(module), second(module);
            first.Restore(gDsp);
            second.Restore(gDsp);
            EXPECT_EQ(first.Plays(), kDefaults);
            EXPECT_EQ(second.Plays(), kDefaults);
            first.Configure(a);
            second.Configure(b);
            EXPECT_EQ(first.Plays(), a);
            EXPECT_EQ(second.Plays(), b);
            // What they write goes to the shared place too: the last one's is there.
            EXPECT_EQ(Shared(), b);
            ra = first.Saved();
            rb = second.Saved();
            EXPECT_NE(IdOf(ra), L"");
            EXPECT_NE(IdOf(ra), IdOf(rb));
            EXPECT_TRUE(HasSettingsBlock(ra));
            // Loaded anew, each reads its own settings, not the shared place's.
            first.Restore(ra);
            EXPECT_EQ(Values({gState.readAtInit[0], gState.readAtInit[1], gState.readAtInit[2],
                              gState.readAtInit[3]}),
                      a);
            second.Restore(rb);
            EXPECT_EQ(first.Plays(), a);
            EXPECT_EQ(second.Plays(), b);
            // A new effect starts as in Winamp: from the settings used last.
            Effect third(module);
            third.Restore(gDsp);
            EXPECT_EQ(third.Plays(), b);
        }
        // The process ends (here: every effect), and a new one restores each record.
        SetShared({1, 2, 3, 4});
        const std::wstring fa = SaveRecord(ra, L"a.state"), fb = SaveRecord(rb, L"b.state");
        EXPECT_EQ(RenderedState(fa), a);
        EXPECT_EQ(RenderedState(fb), b);
        // Both in one process, in chain order: the second runs from a private copy there too.
        const std::wstring chain = gRoot + L"chain.state";
        const hv::HostRun r =
            Host(L"render --seconds 0.05 --state " + Quote(fa) + L" --state " + Quote(fb) +
                 L" --save-state " + Quote(chain) + L" --out " + Quote(gRoot + L"chain.wav"));
        ASSERT_EQ(r.exitCode, 0u) << r.err;
        EXPECT_NE(r.out.find("Saved state:  " + hv::Utf8((chain + L".2").c_str())),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(", restored from "), std::string::npos) << r.out;
        EXPECT_EQ(IdOf(LoadRecord(chain)), IdOf(ra));
        EXPECT_EQ(IdOf(LoadRecord(chain + L".2")), IdOf(rb));
        EXPECT_EQ(RenderedState(chain), a);
        EXPECT_EQ(RenderedState(chain + L".2"), b);
    }
}

TEST_F(SettingsTest, WithTheStoreDeletedTheyRestoreFromTheRecordAlone) {
    const Values a = {301, 302, 303, 304}, b = {401, 402, 403, 404};
    Record ra, rb;
    {
        Effect first(module), second(module);
        first.Restore(gDsp);
        second.Restore(gDsp);
        first.Configure(a);
        second.Configure(b);
        ra = first.Saved();
        rb = second.Saved();
    }
    // The store's file is readable: INI entries by file name, registry values by key.
    const std::string text = hv::ReadText(StoreFile(ra));
    for (const char* line :
         {"[ini:winamp.ini:SettingsFixture]\nValue=301\n",
          "[ini:settings_fixture.ini:SettingsFixture]\nValue=302\n",
          "[ini:dsp_settings.ini:SettingsFixture]\nValue=303\n",
          "[reg:Software\\Quillon Tests\\Settings Fixture]\n", "\nValue=dword:00000130\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    // Another machine: no store, other settings in the shared places.
    RemoveTree(Stores());
    ForgetShared();
    SetShared({5, 6, 7, 8});
    EXPECT_EQ(RenderedState(SaveRecord(ra, L"a.state")), a);
    EXPECT_EQ(RenderedState(SaveRecord(rb, L"b.state")), b);
    // The record made the stores again.
    EXPECT_TRUE(Exists(StoreFile(ra)));
    EXPECT_TRUE(Exists(StoreFile(rb)));
    // And with the store there, it wins over the record's block (a newer state of the same
    // effect on this machine).
    {
        Effect e(module);
        e.Restore(ra);
        e.Configure({9, 9, 9, 9});
    }
    EXPECT_EQ(RenderedState(SaveRecord(ra, L"a.state")), Values({9, 9, 9, 9}));
}

TEST_F(SettingsTest, ADuplicatedRecordGivesTwoStores) {
    const Values a = {501, 502, 503, 504};
    Record ra;
    {
        Effect e(module);
        e.Restore(gDsp);
        e.Configure(a);
        ra = e.Saved();
    }
    {
        // A host that duplicates a track restores one record twice.
        Effect first(module), second(module);
        first.Restore(ra);
        second.Restore(ra);
        EXPECT_EQ(first.Plays(), a);
        EXPECT_EQ(second.Plays(), a);
        const Record r1 = first.Saved(), r2 = second.Saved();
        EXPECT_EQ(IdOf(r1), IdOf(ra));
        EXPECT_NE(IdOf(r2), IdOf(ra)) << "the later one shares the first one's store";
        second.Configure({7, 7, 7, 7});
        first.Restore(r1);
        EXPECT_EQ(first.Plays(), a);
        second.Restore(second.Saved());
        EXPECT_EQ(second.Plays(), Values({7, 7, 7, 7}));
        first.Release();
        second.Release();
        EXPECT_TRUE(Exists(StoreFile(r1)));
        EXPECT_TRUE(Exists(StoreFile(r2)));
    }
    // The same through the reference host, in one process.
    const std::wstring f = SaveRecord(ra, L"a.state"), twice = gRoot + L"twice.state";
    const hv::HostRun r =
        Host(L"render --seconds 0.05 --state " + Quote(f) + L" --state " + Quote(f) +
             L" --save-state " + Quote(twice) + L" --out " + Quote(gRoot + L"twice.wav"));
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    const Record d1 = LoadRecord(twice), d2 = LoadRecord(twice + L".2");
    EXPECT_EQ(IdOf(d1), IdOf(ra));
    EXPECT_NE(IdOf(d2), IdOf(ra));
    EXPECT_EQ(RenderedState(twice + L".2"), a);
}

TEST_F(SettingsTest, AnOldRecordReadsTheSharedPlace) {
    const Values shared = {61, 62, 63, 64};
    SetShared(shared);
    Effect e(module);
    e.Restore(gDsp);
    e.Configure({1, 1, 1, 1});  // settings of its own, which an old record must not bring back
    // Its quit entry writes them to the shared place too; then another program changes that.
    e.Restore(L"");
    SetShared(shared);
    const struct {
        const char* name;
        Record record;
    } cases[] = {{"the path alone", OldRecord(gDsp, false)},
                 {"the path and the module mark", OldRecord(gDsp, true)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e.Restore(c.record);
        EXPECT_EQ(e.Plays(), shared);
        EXPECT_NE(IdOf(e.Saved()), L"") << "it gets an id of its own";
    }
    EXPECT_EQ(RenderedState(SaveRecord(OldRecord(gDsp, true), L"old.state")), shared);
}

TEST_F(SettingsTest, SettingsTooLargeForTheRecordKeepTheIdAndTheStore) {
    const Values a = {71, 72, 73, 74};
    Record ra;
    {
        Effect e(module);
        e.Restore(gDsp);
        e.Configure(a);
        EXPECT_TRUE(HasSettingsBlock(e.Saved()));
        // They grow past what the record holds: the block it held before goes too.
        gState.bigValue = 4000;
        e.Configure(a);
        ra = e.Saved();
    }
    EXPECT_NE(IdOf(ra), L"");
    EXPECT_FALSE(HasSettingsBlock(ra));
    EXPECT_GT(hv::ReadText(StoreFile(ra)).size(), 4000u);
    SetShared({5, 6, 7, 8});
    const std::wstring f = SaveRecord(ra, L"big.state");
    EXPECT_EQ(RenderedState(f), a);
    // Without the store, nothing of the settings is left: the shared place's, as for a new
    // effect.
    RemoveTree(Stores());
    SetShared({5, 6, 7, 8});
    EXPECT_EQ(RenderedState(f), Values({5, 6, 7, 8}));
}

TEST_F(SettingsTest, ASecondInstanceFromAPrivateCopyKeepsItsSettingsBesideTheLibrary) {
    const std::wstring copies = gRoot + L"temp\\Quillon\\" + std::to_wstring(GetCurrentProcessId());
    Record ra, rb;
    {
        Effect first(module), second(module);
        first.Restore(gDsp);
        second.Restore(gDsp);
        first.Configure({1, 2, 81, 4});
        // The copy writes its INI beside the original, not beside itself.
        second.Configure({1, 2, 82, 4});
        EXPECT_EQ(GetPrivateProfileIntW(L"SettingsFixture", L"Value", -1, BesideIni().c_str()), 82);
        bool besideCopy = false;
        WIN32_FIND_DATAW f;
        HANDLE find = FindFirstFileW((copies + L"\\*").c_str(), &f);
        ASSERT_NE(find, INVALID_HANDLE_VALUE) << "no private copy";
        do {
            besideCopy |= FilesIn(copies + L"\\" + f.cFileName).count(L"dsp_settings.ini") > 0;
        } while (FindNextFileW(find, &f));
        FindClose(find);
        EXPECT_FALSE(besideCopy) << "an INI was written beside the private copy";
        // A third, new, instance starts from the settings beside the original.
        Effect third(module);
        third.Restore(gDsp);
        EXPECT_EQ(third.Plays()[kBeside], 82);
        ra = first.Saved();
        rb = second.Saved();
    }
    SetShared({1, 2, 3, 4});
    // In a new process the second runs from a copy again, and still has its own.
    const std::wstring fa = SaveRecord(ra, L"a.state"), fb = SaveRecord(rb, L"b.state");
    const std::wstring chain = gRoot + L"beside.state";
    ASSERT_EQ(Host(L"render --seconds 0.05 --state " + Quote(fa) + L" --state " + Quote(fb) +
                   L" --save-state " + Quote(chain) + L" --out " + Quote(gRoot + L"beside.wav"))
                  .exitCode,
              0u);
    EXPECT_EQ(RenderedState(chain)[kBeside], 81);
    EXPECT_EQ(RenderedState(chain + L".2")[kBeside], 82);
}

// ---- a DSP in a process of its own ----

// Config of an effect whose DSP runs in its own process: there the fixture finds no test
// program to follow, and adds 1 to every setting, in a dialog entry that runs after the click
// has returned. Done once the effect's record (its store's file) has what it wrote.
void ConfigureThere(Effect& e, const Values& v) {
    hv::ClickConfig(e);
    char reg[32];
    snprintf(reg, sizeof reg, "\nValue=dword:%08x\n", unsigned(v[kInRegistry]));
    const std::string lines[] = {
        "[ini:winamp.ini:SettingsFixture]\nValue=" + std::to_string(v[0]) + "\n",
        "[ini:settings_fixture.ini:SettingsFixture]\nValue=" + std::to_string(v[1]) + "\n",
        "[ini:dsp_settings.ini:SettingsFixture]\nValue=" + std::to_string(v[2]) + "\n", reg};
    std::string text;
    for (int i = 0; i < 1500; ++i) {  // up to 30 s on a busy machine
        text = hv::ReadText(StoreFile(e.Saved()));
        bool all = true;
        for (const std::string& line : lines) all = all && text.find(line) != std::string::npos;
        if (all) return;
        Sleep(20);
    }
    ADD_FAILURE() << "Config's settings did not reach the record:\n" << text;
}

TEST_F(SettingsTest, TwoEffectsInTheirOwnProcessesKeepTheirOwnSettingsThroughARecordInANewProcess) {
    const Values shared = {1, 2, 3, 4}, a = {2, 3, 4, 5}, b = {3, 4, 5, 6};
    SetShared(shared);
    Record ra, rb;
    {
        // One library in two companions: each runs the original file.
        Effect first(module), second(module);
        first.Restore(OwnProcessRecord(gDsp));
        second.Restore(OwnProcessRecord(gDsp));
        EXPECT_FALSE(hv::IsLoaded(gDsp)) << "it runs in the host's process";
        EXPECT_EQ(first.Plays(), shared);
        EXPECT_EQ(second.Plays(), shared);
        ConfigureThere(first, a);
        ConfigureThere(second, a);
        ConfigureThere(second, b);
        EXPECT_EQ(first.Plays(), a);
        EXPECT_EQ(second.Plays(), b);
        // What they write reaches the shared place too, from their companions.
        EXPECT_EQ(Shared(), b);
        ra = first.Saved();
        rb = second.Saved();
        EXPECT_NE(IdOf(ra), IdOf(rb));
        EXPECT_TRUE(HasSettingsBlock(ra));
        EXPECT_TRUE(HasSettingsBlock(rb));
        EXPECT_TRUE(NamesOwnProcess(ra));
        EXPECT_TRUE(NamesOwnProcess(rb));
    }
    // A new process restores each record, in a process of its own again, whatever the shared
    // place says now; then both, in a chain, saved again.
    SetShared({7, 8, 9, 10});
    const std::wstring fa = SaveRecord(ra, L"own-a.state"), fb = SaveRecord(rb, L"own-b.state");
    EXPECT_EQ(RenderedState(fa), a);
    EXPECT_EQ(RenderedState(fb), b);
    const std::wstring chain = gRoot + L"own-chain.state";
    const hv::HostRun r =
        Host(L"render --seconds 0.05 --state " + Quote(fa) + L" --state " + Quote(fb) +
             L" --save-state " + Quote(chain) + L" --out " + Quote(gRoot + L"own-chain.wav"));
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    for (const std::wstring& f : {chain, chain + L".2"}) {
        SCOPED_TRACE(hv::Utf8(f.c_str()));
        EXPECT_TRUE(NamesOwnProcess(LoadRecord(f)));
    }
    EXPECT_EQ(IdOf(LoadRecord(chain)), IdOf(ra));
    EXPECT_EQ(IdOf(LoadRecord(chain + L".2")), IdOf(rb));
    EXPECT_EQ(RenderedState(chain), a);
    EXPECT_EQ(RenderedState(chain + L".2"), b);
}

// ---- the record's blocks ----

TEST_F(SettingsTest, CorruptedAndRandomTailsRestoreAsNoSettings) {
    const Values own = {91, 92, 93, 94}, shared = {5, 6, 7, 8};
    Record good;
    {
        Effect e(module);
        e.Restore(gDsp);
        e.Configure(own);
        good = e.Saved();
    }
    ASSERT_TRUE(HasSettingsBlock(good));
    const size_t n = PathUnits(good), id = 2 * n + 10, block = 2 * n + 26;
    const std::string entries = "[ini:dsp_settings.ini:SettingsFixture]\nValue=93\n";
    Record flippedId = good, flippedCrc = good, flippedData = good, badMagic = good;
    flippedId[id + 6] ^= 1;
    flippedCrc[block + 12] ^= 1;
    flippedData[block + 20] ^= 0x40;
    badMagic[block] = 'X';
    Record noIdMagic = good;
    noIdMagic[id] = 'q';
    const struct {
        const char* name;
        Record record;
    } cases[] = {
        {"the id block's magic", noIdMagic},
        {"a bit of the id", flippedId},
        {"the settings block's magic", badMagic},
        {"its CRC", flippedCrc},
        {"a bit of its data", flippedData},
        {"stored longer than the record", WithSettings(good, entries, 0, 2000, 2000)},
        {"stored and entries lengths that differ", WithSettings(good, entries, 0, -1, 20)},
        {"a wrong count", WithSettings(good, entries, 0, -1, -1, 3)},
        {"an unknown method", WithSettings(good, entries, 2)},
        {"a byte that must be zero", WithSettings(good, entries, 0, -1, -1, -1, 1)},
        {"data that does not inflate",
         WithSettings(good, "this is not a deflated stream", 1, -1, 500)},
        {"entries that do not read", WithSettings(good, "Value=93\n[ini:x\n", 0, -1, -1, 1)},
    };
    // The block the test makes is one the module reads, so the cases above fail for their
    // own fault only.
    SetShared(shared);
    RemoveTree(Stores());
    {
        Effect e(module);
        e.Restore(WithSettings(good, entries, 0, -1, -1, 2));
        EXPECT_EQ(e.Plays(), Values({5, 6, 93, 8}));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No store on this machine: only the record could bring settings.
        RemoveTree(Stores());
        SetShared(shared);
        Effect e(module);
        e.Restore(c.record);
        EXPECT_EQ(e.Plays(), shared);
    }
    // Random tails after the mark, some behind real tags, never bring settings either.
    std::mt19937 rng(77);
    Effect e(module);
    for (int i = 0; i < 100; ++i) {
        Record r = OldRecord(gDsp, true);
        for (size_t k = id; k < r.size(); ++k) r[k] = uint8_t(rng());
        if (i % 2) memcpy(&r[id], "QSID", 4);
        if (i % 3 == 0) memcpy(&r[block], "QSET", 4);
        RemoveTree(Stores());
        SetShared(shared);
        e.Restore(r);
        ASSERT_EQ(e.Plays(), shared) << "random tail " << i;
    }
}

// ---- the sample DSP ----

// A render of a 16-bit test file through `chain`: the output's samples.
std::vector<float> RenderedWidth(const std::wstring& chain) {
    const std::wstring wav = gRoot + L"width.wav";
    DeleteFileW(wav.c_str());
    const hv::HostRun r = Host(L"render --seconds 0.2 " + chain + L" --out " + Quote(wav));
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    qh::Audio a;
    std::string error;
    EXPECT_TRUE(qh::ReadWav(wav, a, error)) << error;
    std::vector<float> out;
    for (size_t i = 0; i < a.frames(); ++i) {
        out.push_back(a.left[i]);
        out.push_back(a.right[i]);
    }
    return out;
}

bool Mono(const std::vector<float>& s) {
    for (size_t i = 0; i < s.size(); i += 2) {
        if (s[i] != s[i + 1]) return false;
    }
    return !s.empty();
}

TEST_F(SettingsTest, TheSampleDspKeepsItsSettingsPerEffectThroughTheReferenceHost) {
    // Stereo Width keeps its INI beside itself. Each effect saved with one width keeps it,
    // whatever the INI says later, the second of a chain running from a private copy too.
    const std::wstring ini = gWidth.substr(0, gWidth.find_last_of(L'\\')) + L"\\stereo_width.ini";
    auto setWidth = [&](int percent) {
        WritePrivateProfileStringW(L"StereoWidth", L"WidthPercent",
                                   std::to_wstring(percent).c_str(), ini.c_str());
        WritePrivateProfileStringW(L"StereoWidth", L"GainTenthsDb", L"0", ini.c_str());
    };
    const std::wstring narrow = gRoot + L"narrow.state", wide = gRoot + L"wide.state";
    setWidth(0);
    RenderedWidth(L"--dsp " + Quote(gWidth) + L" --save-state " + Quote(narrow));
    setWidth(200);
    const std::vector<float> wider =
        RenderedWidth(L"--dsp " + Quote(gWidth) + L" --save-state " + Quote(wide));
    EXPECT_FALSE(Mono(wider));
    setWidth(100);
    // 100 % and no gain give a DSP's 16-bit input back: a chain of two new effects reads the
    // INI, the private copy too, and sounds as a DSP that passes its input through.
    const std::vector<float> plain = RenderedWidth(L"--dsp " + Quote(hv::BesideExe(L"dsp_a.dll")));
    EXPECT_EQ(RenderedWidth(L"--dsp " + Quote(gWidth) + L" --dsp " + Quote(gWidth)), plain);
    // The saved effects, alone and as a chain (the second from a private copy).
    EXPECT_TRUE(Mono(RenderedWidth(L"--state " + Quote(narrow))));
    EXPECT_EQ(RenderedWidth(L"--state " + Quote(wide)), wider);
    const std::wstring chain = gRoot + L"widths.state";
    RenderedWidth(L"--state " + Quote(wide) + L" --state " + Quote(narrow) + L" --save-state " +
                  Quote(chain));
    EXPECT_EQ(RenderedWidth(L"--state " + Quote(chain)), wider);
    EXPECT_TRUE(Mono(RenderedWidth(L"--state " + Quote(chain + L".2"))));
    DeleteFileW(ini.c_str());
}

// ---- a library left mapped ----

// The entry of `library`'s import address table that holds `name`, by the names table.
const void* ImportOf(HMODULE library, const char* name) {
    const BYTE* base = reinterpret_cast<const BYTE*>(library);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         d->Name; ++d) {
        auto* names = reinterpret_cast<const IMAGE_THUNK_DATA32*>(base + d->OriginalFirstThunk);
        auto* entries = reinterpret_cast<void* const*>(base + d->FirstThunk);
        for (size_t i = 0; names[i].u1.AddressOfData; ++i) {
            if (names[i].u1.Ordinal & IMAGE_ORDINAL_FLAG32) continue;
            auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names[i].u1.AddressOfData);
            if (strcmp(reinterpret_cast<const char*>(byName->Name), name) == 0) return entries[i];
        }
    }
    return nullptr;
}

LONG WINAPI EndAtOnce(EXCEPTION_POINTERS*) {
    TerminateProcess(GetCurrentProcess(), 42);
    return EXCEPTION_CONTINUE_SEARCH;
}

// Run alone in a child process (below): the module must be this test's only reference.
void LeaveALibraryMapped(bool lookUp) {
    // A call into freed code ends this process at once, with an exit code that tells.
    SetUnhandledExceptionFilter(EndAtOnce);
    hv::Module module;
    ASSERT_TRUE(module.Load());
    ForgetShared();
    SetShared({1, 2, 3, 4});
    gState = SettingsFixtureState{};
    gState.keepThread = 1;
    gState.lookUp = lookUp;
    {
        Effect e(module);
        e.Restore(gDsp);
        ASSERT_EQ(gState.initialised, 1);
        // It faults: its library stays mapped, a thread of its own still running.
        gState.faultInSamples = 1;
        e.Plays();
        gState.faultInSamples = 0;
    }
    const HMODULE fixture = GetModuleHandleW(gDsp.c_str());
    ASSERT_NE(fixture, nullptr);
    module.Unload();
    if (lookUp) {
        // It kept a function of the module's: the module stays, for the rest of the process.
        EXPECT_NE(GetModuleHandleW(L"Quillon.ae"), nullptr);
    } else {
        EXPECT_EQ(GetModuleHandleW(L"Quillon.ae"), nullptr) << "the module stayed mapped";
        // Its table holds Windows' own functions again.
        const struct {
            const wchar_t* system;
            const char* name;
        } imports[] = {{L"kernel32.dll", "GetPrivateProfileIntW"},
                       {L"kernel32.dll", "WritePrivateProfileStringA"},
                       {L"advapi32.dll", "RegOpenKeyExW"},
                       {L"advapi32.dll", "RegQueryValueExW"},
                       {L"user32.dll", "FindWindowA"},
                       {L"kernel32.dll", "GetProcAddress"}};
        for (const auto& i : imports) {
            EXPECT_EQ(ImportOf(fixture, i.name), reinterpret_cast<const void*>(GetProcAddress(
                                                     GetModuleHandleW(i.system), i.name)))
                << i.name;
        }
    }
    // Its thread calls through its table (and what it looked up) now: it gets answers.
    gState.threadGo = 1;
    for (int i = 0; i < 2000 && !gState.threadDone; ++i) Sleep(5);
    ASSERT_EQ(gState.threadDone, 1);
    EXPECT_EQ(gState.threadRead[0], 3);
    EXPECT_EQ(gState.threadRead[1], 4);
}

TEST(DISABLED_KeptMapped, ItsCallsReachWindowsOnceTheModuleIsGone) {
    LeaveALibraryMapped(false);
}

TEST(DISABLED_KeptMapped, AFunctionItKeptKeepsTheModuleLoaded) {
    LeaveALibraryMapped(true);
}

// Runs one disabled test of this program alone in a child process, whose fixture copy stays
// mapped there to its end (a DSP faulted in it), and removes the child's folder after it.
void RunChild(const wchar_t* test) {
    SCOPED_TRACE(hv::Utf8(test));
    const std::wstring o = gRoot + L"child.out", e = gRoot + L"child.err";
    hv::HostProcess child(L"--gtest_also_run_disabled_tests --gtest_filter=" + std::wstring(test),
                          o, e, hv::BesideExe(L"test_settings.exe"));
    const DWORD pid = child.id();
    const hv::HostRun r = child.Finish(60000);
    EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    // Its copy of the fixture stayed mapped there to its end, so only now does it go.
    RemoveTree(RootOf(pid));
}

TEST(KeptMappedTest, ALibraryKeptMappedAfterItsEffectNeverCallsFreedCode) {
    for (const wchar_t* test : {L"DISABLED_KeptMapped.ItsCallsReachWindowsOnceTheModuleIsGone",
                                L"DISABLED_KeptMapped.AFunctionItKeptKeepsTheModuleLoaded"}) {
        RunChild(test);
    }
}

// ---- a stopped DSP restarted ----

// Run alone in a child process (below): the fixture faults in its host's process. Set by its
// Config before the fault, with the shared place set otherwise since, it plays its own
// settings again once restarted from Config's menu (`pick`: 0 as it ran, here; 1 in a
// process of its own), under the same id.
void RestartWithItsOwnSettings(int pick) {
    hv::Module module;
    ASSERT_TRUE(module.Load());
    ForgetShared();
    gState = SettingsFixtureState{};
    const Values own = {501, 502, 503, 504}, shared = {601, 602, 603, 604};
    HWND owner = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200,
                                 nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(owner, nullptr) << "no X display?";
    {
        Effect e(module);
        e.Restore(gDsp);
        e.Configure(own);
        ASSERT_EQ(e.Plays(), own);
        const Record before = e.Saved();
        SetShared(shared);
        gState.faultInSamples = 1;
        e.Plays();
        gState.faultInSamples = 0;
        e.ui.windowHandle = owner;
        e.ui.ForgetControls();
        HV(e.fx, CreateEditor, static_cast<void*>(owner));
        hv::MenuUser menu;
        menu.pick = pick;
        menu.Answer([&] { HV(e.ui.buttons.at(1)->listener, OnClick, e.ui.buttons.at(1)->id); });
        ASSERT_TRUE(menu.found) << "Config showed no menu for the stopped DSP";
        EXPECT_EQ(e.Plays(), own);
        EXPECT_EQ(IdOf(e.Saved()), IdOf(before));
        if (pick == 0) {
            EXPECT_EQ(gState.initialised, 2);
            EXPECT_EQ(Values({gState.readAtInit[0], gState.readAtInit[1], gState.readAtInit[2],
                              gState.readAtInit[3]}),
                      own);
        }
    }
    DestroyWindow(owner);
    module.Unload();
}

TEST(DISABLED_RestartChild, HereWithItsOwnSettings) {
    RestartWithItsOwnSettings(0);
}

TEST(DISABLED_RestartChild, InItsOwnProcessWithItsOwnSettings) {
    RestartWithItsOwnSettings(1);
}

TEST(RestartTest, AStoppedDspRestartsWithItsOwnSettingsNotTheSharedPlaces) {
    for (const wchar_t* test : {L"DISABLED_RestartChild.HereWithItsOwnSettings",
                                L"DISABLED_RestartChild.InItsOwnProcessWithItsOwnSettings"}) {
        RunChild(test);
    }
}

}  // namespace
