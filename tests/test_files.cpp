// The files each effect's DSP keeps for itself, through the real Quillon.ae, fixture DSPs
// that keep a small binary file each way in each place (FilesFixture.h), and the reference
// host for new processes. The program runs in a folder of its own beside it
// (files-test-<pid>): its APPDATA, TMP, current folder and copies of the fixtures are there,
// each fixture in a folder of its own; the fixtures' folder under the shell's roaming
// application data is named after the process and removed at the end.
#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "abi/HostedEffect.h"
#include "abi/HostProcess.h"
#include "abi/StateRecords.h"
#include "fixtures/FilesFixture.h"
#include "hostview/Module.h"
#include "refhost/Wav.h"

namespace {

FilesFixtureState gState;

}  // namespace

extern "C" __declspec(dllexport) FilesFixtureState* __cdecl FilesFixtureGetState() {
    return &gState;
}

namespace {

using hv::Record;
using Numbers = std::array<int, 3>;
using Pair = std::array<int, 2>;
const Numbers kDefaults = FILES_FIXTURE_DEFAULTS;

std::wstring gRoot;     // this process's folder, with a trailing backslash
std::wstring gRoaming;  // the fixtures' folder under the shell's roaming application data

struct Fixture {
    const char* name;
    const wchar_t* file;  // its library, below
    int way, place;
    std::wstring dsp;     // its copy
    std::wstring shared;  // the file every effect shares: where it keeps it
};
Fixture gFixtures[] = {
    {"CreateFileA in the current folder", L"dsp_files_a.dll", kWayCreateFileA, kPlaceCurrent, {}, {}},
    {"CreateFileW beside itself", L"dsp_files_w.dll", kWayCreateFileW, kPlaceBeside, {}, {}},
    {"fopen in a folder it makes under the roaming data", L"dsp_files_fopen.dll", kWayFopen,
     kPlaceAppData, {}, {}},
    {"_wopen in a subfolder of its own folder", L"dsp_files_wopen.dll", kWayWopen,
     kPlaceSubfolder, {}, {}},
};
Fixture gBig = {"over the limit", L"dsp_files_big.dll", kWayCreateFileW, kPlaceBeside, {}, {}};
Fixture gData = {"reads a data file", L"dsp_files_data.dll", kWayCreateFileW, kPlaceBeside,
                  {}, {}};

std::wstring Folder(const std::wstring& path) {
    return path.substr(0, path.find_last_of(L'\\'));
}
using hv::Quote;
using hv::Exists;
std::wstring Stores() {
    return gRoot + L"appdata\\Quillon\\Settings";
}
std::wstring Current() {
    return gRoot + L"current";
}

// Where a fixture keeps its file, built `way` in `place`.
std::wstring SharedFile(const std::wstring& dsp, int place) {
    switch (place) {
        case kPlaceCurrent: return Current() + L"\\" + kFilesName;
        case kPlaceBeside: return Folder(dsp) + L"\\" + kFilesName;
        case kPlaceAppData: return gRoaming + L"\\" + kFilesName;
        default: return Folder(dsp) + L"\\presets\\" + kFilesName;
    }
}

// ---- the shared files, as any other program sees them ----

std::string Bytes(const Numbers& v, size_t size = kFilesRecordBytes) {
    std::string b(size, '\0');
    b[0] = 'Q';
    b[1] = 'F';
    memcpy(&b[2], v.data(), 12);
    return b;
}

void WriteFileBytes(const std::wstring& path, const std::string& bytes) {
    CreateDirectoryW(Folder(path).c_str(), nullptr);
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << hv::Utf8(path.c_str());
    DWORD wrote = 0;
    WriteFile(f, bytes.data(), DWORD(bytes.size()), &wrote, nullptr);
    CloseHandle(f);
}

void SetShared(const Fixture& f, const Numbers& v) {
    WriteFileBytes(f.shared, Bytes(v));
}

// What the shared file holds; {-1, -1, -1} when it holds no record (or is not there).
Numbers Shared(const std::wstring& path) {
    const std::string b = hv::ReadText(path);
    Numbers v = {-1, -1, -1};
    if (b.size() >= kFilesRecordBytes && b[0] == 'Q' && b[1] == 'F') memcpy(v.data(), &b[2], 12);
    return v;
}

void ForgetShared() {
    for (Fixture* f : {&gFixtures[0], &gFixtures[1], &gFixtures[2], &gFixtures[3], &gBig}) {
        DeleteFileW(f->shared.c_str());
    }
    hv::RemoveTree(gRoaming);
    hv::RemoveTree(Folder(gFixtures[3].dsp) + L"\\presets");
}

class PrivateFiles : public testing::Environment {
public:
    void SetUp() override {
        hv::RemoveFoldersOfEndedProcesses(L"files-test-");
        gRoot = hv::ProcessFolder(L"files-test-", GetCurrentProcessId()) + L"\\";
        hv::RemoveTree(gRoot.substr(0, gRoot.size() - 1));
        CreateDirectoryW(gRoot.c_str(), nullptr);
        for (const wchar_t* sub : {L"appdata", L"temp", L"current", L"elsewhere"}) {
            CreateDirectoryW((gRoot + sub).c_str(), nullptr);
        }
        SetEnvironmentVariableW(L"APPDATA", (gRoot + L"appdata").c_str());
        SetEnvironmentVariableW(L"TMP", (gRoot + L"temp").c_str());
        SetEnvironmentVariableW(L"TEMP", (gRoot + L"temp").c_str());
        SetCurrentDirectoryW(Current().c_str());
        const std::wstring folder = L"Quillon Files Test " + std::to_wstring(GetCurrentProcessId());
        SetEnvironmentVariableW(L"QUILLON_FILES_FOLDER", folder.c_str());
        wchar_t roaming[MAX_PATH];
        SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, roaming);
        gRoaming = std::wstring(roaming) + L"\\" + folder;
        for (Fixture* f : {&gFixtures[0], &gFixtures[1], &gFixtures[2], &gFixtures[3], &gBig, &gData}) {
            const std::wstring name = f->file;
            const std::wstring dir = gRoot + name.substr(0, name.size() - 4);
            CreateDirectoryW(dir.c_str(), nullptr);
            f->dsp = dir + L"\\" + name;
            CopyFileW(hv::BesideExe(f->file).c_str(), f->dsp.c_str(), FALSE);
            f->shared = SharedFile(f->dsp, f->place);
        }
        ForgetShared();
    }
    void TearDown() override {
        ForgetShared();
        SetCurrentDirectoryW(hv::BesideExe(L"").c_str());
        hv::RemoveTree(gRoot.substr(0, gRoot.size() - 1));
    }
};
const auto* const kPrivateFiles = testing::AddGlobalTestEnvironment(new PrivateFiles);

// ---- effects ----

struct Effect : hv::OwnedEffect {
    explicit Effect(hv::Module& module) : OwnedEffect(module) { HV(fx, SetBlockSize, 64); }

    using OwnedEffect::Restore;
    void Restore(const Record& r) { hv::Restore(*this, r); }
    Record Saved() { return hv::Saved(*this); }
    // What it plays: the fixture's first two numbers, in its first frame.
    Pair Plays() {
        float l[4] = {}, r[4] = {};
        float* in[2] = {l, r};
        HV(fx, Process, in, in, 4);
        return {int(l[0] * 32768), int(r[0] * 32768)};
    }
    // The DSP's own Config, which sets `v` and writes its file.
    void Configure(const Numbers& v) {
        memcpy(gState.next, v.data(), sizeof gState.next);
        hv::ClickConfig(*this);
    }
};

Pair Two(const Numbers& v) {
    return {v[0], v[1]};
}

// ---- the reference host ----

hv::HostRun Host(const std::wstring& args) {
    return hv::HostProcess(args, gRoot + L"host.out", gRoot + L"host.err").Finish();
}

// What a render of `args` plays: its first frame, as the fixture's first two numbers.
Pair Rendered(const std::wstring& args) {
    const std::wstring wav = gRoot + L"rendered.wav";
    DeleteFileW(wav.c_str());
    const hv::HostRun r = Host(L"render --seconds 0.05 " + args + L" --out " + Quote(wav));
    EXPECT_EQ(r.exitCode, 0u) << r.err << r.out;
    qh::Audio a;
    std::string error;
    if (!qh::ReadWav(wav, a, error) || a.frames() < 1) {
        ADD_FAILURE() << "no output: " << error << "\n" << r.err;
        return {};
    }
    return {int(a.left[0] * 32768), int(a.right[0] * 32768)};
}

std::wstring SaveRecord(const Record& r, const wchar_t* name) {
    const std::wstring path = gRoot + name;
    hv::SaveRecord(r, path);
    return path;
}

std::wstring StoreFile(const Record& r) {
    return Stores() + L"\\" + hv::IdOf(r) + L".ini";
}

class FilesTest : public hv::HostedEffect {
protected:
    void SetUp() override {
        HostedEffect::SetUp();
        gState = FilesFixtureState{};
        ForgetShared();
        hv::RemoveTree(Stores());
    }
    void TearDown() override {
        HostedEffect::TearDown();
        gState = FilesFixtureState{};
    }
};

}  // namespace

namespace {

std::string Hex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

Numbers ReadAtInit() {
    return {gState.readAtInit[0], gState.readAtInit[1], gState.readAtInit[2]};
}

// ---- each effect's own files ----

// Two effects of one DSP, each way in each place: A plays X, B plays Y, whatever the shared
// file says; a new effect starts from the last written, as in Winamp. Then in new processes,
// with the shared file changed and deleted; and on another computer, with no settings stores
// and no shared file, where the record brings the file back.
TEST_F(FilesTest, TwoEffectsOfOneDspKeepTheirOwnFilesInAProcessAndInNewOnes) {
    const Numbers a = {101, 102, 103}, b = {201, 202, 203};
    for (const Fixture& f : gFixtures) {
        SCOPED_TRACE(f.name);
        ForgetShared();
        hv::RemoveTree(Stores());
        gState = FilesFixtureState{};
        Record ra, rb;
        {
            // The second runs from a private copy.
            Effect first(module), second(module);
            first.Restore(f.dsp);
            second.Restore(f.dsp);
            EXPECT_EQ(first.Plays(), Two(kDefaults));
            first.Configure(a);
            second.Configure(b);
            EXPECT_EQ(first.Plays(), Two(a));
            EXPECT_EQ(second.Plays(), Two(b));
            EXPECT_EQ(Shared(f.shared), b) << "the last one written is the shared file";
            ra = first.Saved();
            rb = second.Saved();
            EXPECT_TRUE(hv::HasSettingsBlock(ra));
            EXPECT_NE(hv::ReadText(StoreFile(ra)).find("size=14\nhex=" + Hex(Bytes(a))),
                      std::string::npos)
                << hv::ReadText(StoreFile(ra));
            // Loaded anew (their quit entries write the shared file), each reads its own.
            first.Restore(ra);
            EXPECT_EQ(ReadAtInit(), a);
            second.Restore(rb);
            EXPECT_EQ(ReadAtInit(), b);
            EXPECT_EQ(first.Plays(), Two(a));
            EXPECT_EQ(second.Plays(), Two(b));
            // A new effect starts from the settings used last.
            Effect third(module);
            third.Restore(f.dsp);
            EXPECT_EQ(third.Plays(), Two(b));
        }
        const std::wstring fa = SaveRecord(ra, L"a.state"), fb = SaveRecord(rb, L"b.state");
        SetShared(f, {1, 2, 3});
        EXPECT_EQ(Rendered(L"--state " + Quote(fa)), Two(a));
        EXPECT_EQ(Rendered(L"--state " + Quote(fb)), Two(b));
        DeleteFileW(f.shared.c_str());
        const std::wstring chain = gRoot + L"chain.state";
        ASSERT_EQ(Host(L"render --seconds 0.05 --state " + Quote(fa) + L" --state " + Quote(fb) +
                       L" --save-state " + Quote(chain) + L" --out " + Quote(gRoot + L"c.wav"))
                      .exitCode,
                  0u);
        EXPECT_EQ(Rendered(L"--state " + Quote(chain)), Two(a));
        EXPECT_EQ(Rendered(L"--state " + Quote(chain + L".2")), Two(b));
        // Another computer: the DSP finds its file (as it tests for it) and reads it.
        hv::RemoveTree(Stores());
        ForgetShared();
        {
            Effect e(module);
            e.Restore(ra);
            EXPECT_EQ(gState.foundAtInit, 1);
            EXPECT_EQ(e.Plays(), Two(a));
        }
        hv::RemoveTree(Stores());
        ForgetShared();
        EXPECT_EQ(Rendered(L"--state " + Quote(fb)), Two(b));
    }
}

// Every way in every place, in one process: the ways and places the four builds do not
// pair.
TEST_F(FilesTest, EveryWayInEveryPlaceKeepsEachEffectsOwnFile) {
    const Fixture& f = gFixtures[1];
    for (int way = kWayCreateFileA; way <= kWayWopen; ++way) {
        for (int place = kPlaceCurrent; place <= kPlaceSubfolder; ++place) {
            SCOPED_TRACE("way " + std::to_string(way) + ", place " + std::to_string(place));
            ForgetShared();
            gState = FilesFixtureState{};
            gState.way = way;
            gState.place = place;
            const Numbers a = {way, place, 1}, b = {way, place, 2};
            Effect first(module), second(module);
            first.Restore(f.dsp);
            second.Restore(f.dsp);
            first.Configure(a);
            second.Configure(b);
            const std::wstring shared = SharedFile(f.dsp, place);
            EXPECT_EQ(Shared(shared), b);
            first.Restore(first.Saved());
            second.Restore(second.Saved());
            EXPECT_EQ(first.Plays(), Two(a));
            EXPECT_EQ(second.Plays(), Two(b));
            DeleteFileW(shared.c_str());
        }
    }
}

// Config of an effect whose DSP runs in its own process: there the fixture adds 1 to every
// number, in a dialog entry that runs after the click has returned. Done once the store's
// file holds what it wrote.
void ConfigureThere(Effect& e, const Numbers& v) {
    hv::ClickConfig(e);
    const std::string bytes = "size=14\nhex=" + Hex(Bytes(v)) + "\n";
    std::string text;
    for (int i = 0; i < 1500; ++i) {  // up to 30 s on a busy machine
        text = hv::ReadText(StoreFile(e.Saved()));
        if (text.find(bytes) != std::string::npos) return;
        Sleep(20);
    }
    ADD_FAILURE() << "Config's file did not reach the record:\n" << text;
}

TEST_F(FilesTest, TwoEffectsInTheirOwnProcessesKeepTheirOwnFiles) {
    for (const Fixture* f : {&gFixtures[0], &gFixtures[2]}) {
        SCOPED_TRACE(f->name);
        ForgetShared();
        SetShared(*f, {1, 2, 3});
        Record ra, rb;
        {
            Effect first(module), second(module);
            first.Restore(hv::OwnProcessRecord(f->dsp));
            second.Restore(hv::OwnProcessRecord(f->dsp));
            EXPECT_FALSE(hv::IsLoaded(f->dsp)) << "it runs in the host's process";
            EXPECT_EQ(first.Plays(), Pair({1, 2}));
            ConfigureThere(first, {2, 3, 4});
            ConfigureThere(second, {2, 3, 4});
            ConfigureThere(second, {3, 4, 5});
            EXPECT_EQ(first.Plays(), Pair({2, 3}));
            EXPECT_EQ(second.Plays(), Pair({3, 4}));
            EXPECT_EQ(Shared(f->shared), Numbers({3, 4, 5}));
            ra = first.Saved();
            rb = second.Saved();
            EXPECT_TRUE(hv::HasSettingsBlock(ra));
            EXPECT_TRUE(hv::NamesOwnProcess(rb));
        }
        SetShared(*f, {7, 8, 9});
        EXPECT_EQ(Rendered(L"--state " + Quote(SaveRecord(ra, L"own-a.state"))),
                  Pair({2, 3}));
        EXPECT_EQ(Rendered(L"--state " + Quote(SaveRecord(rb, L"own-b.state"))),
                  Pair({3, 4}));
    }
}

// A shared place that refuses the write (here the subfolder cannot be made: a file holds its
// name) loses nothing: the effect keeps its file, in the process and in its record.
TEST_F(FilesTest, WithTheSharedPlaceRefusingTheWriteTheEffectKeepsItsFile) {
    const Fixture& f = gFixtures[3];
    const std::wstring blocked = Folder(f.dsp) + L"\\presets";
    WriteFileBytes(blocked, "not a folder");
    const Numbers a = {41, 42, 43};
    Record ra;
    {
        Effect e(module);
        e.Restore(f.dsp);
        e.Configure(a);
        EXPECT_EQ(e.Plays(), Two(a));
        EXPECT_EQ(hv::ReadText(blocked), "not a folder");
        ra = e.Saved();
        e.Restore(ra);
        EXPECT_EQ(ReadAtInit(), a);
    }
    EXPECT_TRUE(hv::HasSettingsBlock(ra));
    EXPECT_EQ(Rendered(L"--state " + Quote(SaveRecord(ra, L"kept.state"))), Two(a));
    DeleteFileW(blocked.c_str());
}

// ---- shared as before ----

// A file over the limit, and a file elsewhere than the places, stay shared by every effect
// and work: a restored effect reads what the shared file says now.
TEST_F(FilesTest, AFileOverTheLimitAndOneElsewhereStayShared) {
    const std::wstring elsewhere = gRoot + L"elsewhere";
    SetEnvironmentVariableW(L"QUILLON_FILES_ELSEWHERE", elsewhere.c_str());
    const Numbers a = {51, 52, 53}, now = {5, 6, 7};
    const struct {
        const Fixture* fixture;
        int place;
        std::wstring shared;
        size_t size;
    } cases[] = {{&gBig, 0, gBig.shared, kFilesBigBytes},
                 {&gFixtures[1], kPlaceElsewhere, elsewhere + L"\\" + kFilesName, kFilesRecordBytes}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture->name);
        hv::RemoveTree(Stores());
        gState = FilesFixtureState{};
        gState.place = c.place;
        Record ra;
        Effect first(module);
        first.Restore(c.fixture->dsp);
        first.Configure(a);
        EXPECT_EQ(hv::ReadText(c.shared).size(), c.size);
        EXPECT_EQ(Shared(c.shared), a);
        ra = first.Saved();
        EXPECT_EQ(hv::ReadText(StoreFile(ra)).find("[file:"), std::string::npos)
            << hv::ReadText(StoreFile(ra));
        WriteFileBytes(c.shared, Bytes(now, c.size));
        {
            // Its record restored beside it (a copy of its settings): the shared file's.
            Effect second(module);
            second.Restore(ra);
            EXPECT_EQ(second.Plays(), Two(now));
        }
        first.Release();
        WriteFileBytes(c.shared, Bytes(now, c.size));
        if (c.place == 0) {
            EXPECT_EQ(Rendered(L"--state " + Quote(SaveRecord(ra, L"big.state"))), Two(now));
        }
        DeleteFileW(c.shared.c_str());
    }
    SetEnvironmentVariableW(L"QUILLON_FILES_ELSEWHERE", nullptr);
}

// A DSP that only reads a data file beside itself reads it from a private copy too (the
// original's folder), and writes nothing there.
TEST_F(FilesTest, ADataFileBesideTheLibraryIsReadByEveryInstance) {
    const std::wstring data = Folder(gData.dsp) + L"\\files_data.bin";
    WriteFileBytes(data, std::string("\x2c\x01\x90\x01", 4));  // 300, 400
    {
        Effect first(module), second(module);
        first.Restore(gData.dsp);
        second.Restore(gData.dsp);
        EXPECT_EQ(first.Plays(), Pair({300, 400}));
        EXPECT_EQ(second.Plays(), Pair({300, 400}));
    }
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((Folder(gData.dsp) + L"\\*").c_str(), &found);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    std::vector<std::wstring> names;
    do {
        if (found.cFileName[0] != L'.') names.push_back(found.cFileName);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    EXPECT_EQ(names.size(), 2u) << "something was written beside the library";
    EXPECT_EQ(hv::ReadText(data), std::string("\x2c\x01\x90\x01", 4));
    DeleteFileW(data.c_str());
}

// ---- a record is only data ----

TEST_F(FilesTest, HostileRecordsWriteNothingOutsideAndPlayTheSharedFile) {
    const Fixture& f = gFixtures[1];
    Record good;
    {
        Effect e(module);
        e.Restore(f.dsp);
        e.Configure({61, 62, 63});
        good = e.Saved();
    }
    const std::string hostileBytes = Bytes({66, 66, 66});
    const std::string evil = "evil_" + std::to_string(GetCurrentProcessId()) + ".bin";
    const std::string root = hv::Utf8(gRoot.c_str());
    auto block = [&](const std::string& key, const std::string& size) {
        return "[file:" + key + "]\nsize=" + size + "\nhex=" + Hex(hostileBytes) + "\n";
    };
    const std::string sizeOf = std::to_string(hostileBytes.size());
    const struct {
        const char* name;
        std::string entries;
    } cases[] = {
        {"..", block("library\\..\\..\\" + evil, sizeOf)},
        {"a drive", block("C:\\" + evil, sizeOf)},
        {"a drive after the place", block("library\\C:\\" + evil, sizeOf)},
        {"a UNC path", block("\\\\localhost\\C$\\" + evil, sizeOf)},
        {"an absolute path", block(root + evil, sizeOf)},
        {"a rooted path", block("\\" + evil, sizeOf)},
        {"CON", block("library\\CON", sizeOf)},
        {"NUL", block("current\\NUL", sizeOf)},
        {"COM1", block("library\\COM1.bin", sizeOf)},
        {"a length that does not match", block("library\\files_fixture.bin", "15")},
        {"content over the limit", block("library\\files_fixture.bin", "70000")},
    };
    // The block the test makes is one the module reads, so the cases fail for their own
    // fault only.
    hv::RemoveTree(Stores());
    SetShared(f, {5, 6, 7});
    {
        Effect e(module);
        e.Restore(hv::WithSettings(good, block("library\\files_fixture.bin", sizeOf), 0));
        EXPECT_EQ(e.Plays(), Pair({66, 66}));
    }
    const std::wstring wideEvil(evil.begin(), evil.end());
    const std::wstring written[] = {gRoot + wideEvil, Folder(Folder(f.dsp)) + L"\\" + wideEvil,
                                    L"C:\\" + wideEvil, Folder(f.dsp) + L"\\CON",
                                    Current() + L"\\" + wideEvil};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hv::RemoveTree(Stores());
        SetShared(f, {5, 6, 7});
        {
            Effect e(module);
            e.Restore(hv::WithSettings(good, c.entries, 0));
            EXPECT_EQ(e.Plays(), Pair({5, 6}));
            // The DSP writes its file: that reaches the shared place, as it always does.
            e.Configure({8, 9, 10});
        }
        EXPECT_EQ(Shared(f.shared), Numbers({8, 9, 10}));
        for (const std::wstring& w : written) {
            EXPECT_FALSE(Exists(w) && hv::ReadText(w) == hostileBytes) << hv::Utf8(w.c_str());
            if (Exists(w) && w.find(L"CON") == std::wstring::npos) DeleteFileW(w.c_str());
        }
    }
    // In a new process too (with no settings of this machine's for its id), and from a
    // settings file on this machine naming the same.
    hv::RemoveTree(Stores());
    SetShared(f, {5, 6, 7});
    const Record hostile = hv::WithSettings(good, cases[0].entries, 0);
    EXPECT_EQ(Rendered(L"--state " + Quote(SaveRecord(hostile, L"hostile.state"))),
              Pair({5, 6}));
    hv::RemoveTree(Stores());
    SetShared(f, {5, 6, 7});
    WriteFileBytes(StoreFile(good), cases[4].entries);
    EXPECT_EQ(Rendered(L"--state " + Quote(SaveRecord(good, L"good.state"))),
              Pair({61, 62}))
        << "a damaged settings file gives the record's settings";
    for (const std::wstring& w : written) {
        EXPECT_FALSE(Exists(w) && hv::ReadText(w) == hostileBytes) << hv::Utf8(w.c_str());
    }
}

// ---- what the DSP sees ----

// Two handles on its own file, a seek, a truncation, sharing, a delete: the transcript the
// DSP gets is the one the same calls give on a real file.
TEST_F(FilesTest, MixedAccessOnItsOwnFileGivesWhatARealFileGives) {
    const Fixture& f = gFixtures[1];
    Effect e(module);
    e.Restore(f.dsp);
    e.Configure({71, 72, 73});
    gState.mixed = 1;
    hv::ClickConfig(e);
    ASSERT_EQ(gState.configured, 2);
    const FilesTranscript got = gState.transcript;
    const std::wstring real = gRoot + L"elsewhere\\real.bin";
    WriteFileBytes(real, Bytes({71, 72, 73}));
    FilesTranscript expected = {};
    FilesMixedAccess(real.c_str(), &expected);
    ASSERT_EQ(got.n, expected.n);
    for (int i = 0; i < expected.n; ++i) EXPECT_EQ(got.values[i], expected.values[i]) << "call " << i;
    // What it wrote last reached its record and the shared file.
    EXPECT_EQ(hv::ReadText(f.shared), "0123456789abcdef");
    EXPECT_NE(hv::ReadText(StoreFile(e.Saved())).find("size=16\nhex=" + Hex("0123456789abcdef")),
              std::string::npos);
    DeleteFileW(real.c_str());
}

// The DSP's file under every spelling of its path reads as its own, not the shared one.
TEST_F(FilesTest, EverySpellingOfThePathIsTheSameOwnFile) {
    const Fixture& f = gFixtures[1];
    const Numbers own = {81, 82, 83};
    for (int way = kWayCreateFileA; way <= kWayWopen; ++way) {
        SCOPED_TRACE("way " + std::to_string(way));
        gState = FilesFixtureState{};
        gState.way = way;
        Effect e(module);
        e.Restore(f.dsp);
        e.Configure(own);
        SetShared(f, {1, 2, 3});  // another program changes the shared file
        std::wstring upper = f.shared, slashes = f.shared;
        for (wchar_t& c : upper) c = towupper(c);
        for (wchar_t& c : slashes) c = c == L'\\' ? L'/' : c;
        wchar_t shortName[MAX_PATH] = L"";
        GetShortPathNameW(f.shared.c_str(), shortName, MAX_PATH);
        const std::wstring dir = Folder(f.dsp), name = dir.substr(dir.find_last_of(L'\\') + 1);
        const std::wstring spellings[] = {
            f.shared,
            upper,
            slashes,
            dir + L"\\..\\" + name + L"\\.\\" + kFilesName,
            L"..\\" + name + L"\\" + kFilesName,  // from the current folder, its sibling
            shortName,
        };
        size_t n = 0;
        for (const std::wstring& s : spellings) wcsncpy(gState.reads[n++], s.c_str(), MAX_PATH - 1);
        gState.readOnly = 1;
        gState.next[0] = own[0];
        gState.next[1] = own[1];
        gState.next[2] = own[2];
        hv::ClickConfig(e);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(Numbers({gState.readBack[i][0], gState.readBack[i][1], gState.readBack[i][2]}),
                      own)
                << hv::Utf8(spellings[i].c_str());
        }
        e.Release();
        DeleteFileW(f.shared.c_str());
    }
}

}  // namespace
