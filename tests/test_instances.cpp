// Several effects alive at once, through the real Quillon.ae: each runs its own DSP, in an
// instance of its own even when they run the same library (a private copy for the second
// and later), and nothing one effect does reaches another's DSP, name, label, state or
// audio. The copies live in a temp folder of this program's own, set through TMP.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "abi/DialogUser.h"
#include "abi/FixtureLog.h"
#include "abi/HostedEffect.h"
#include "abi/HostFakes.h"
#include "abi/HostProcess.h"
#include "hostview/Module.h"

namespace {

using hv::AudioEffect;

std::wstring gTemp;  // this program's temp folder, with a trailing backslash
// Copies of DSPs that faulted: mapped for good, so they stay until the next process.
std::set<std::wstring> gPinnedCopies;

// Every test here sees copies only under its own temp folder.
class PrivateTemp : public testing::Environment {
public:
    void SetUp() override {
        gTemp = hv::BesideExe(L"instances-temp\\");
        CreateDirectoryW(gTemp.c_str(), nullptr);
        SetEnvironmentVariableW(L"TMP", gTemp.c_str());
        SetEnvironmentVariableW(L"TEMP", gTemp.c_str());
    }
};
const auto* const kPrivateTemp = testing::AddGlobalTestEnvironment(new PrivateTemp);

std::wstring CopiesFolder() {
    return gTemp + L"Quillon\\" + std::to_wstring(GetCurrentProcessId());
}

// The private copies that exist now: <temp>\Quillon\<pid>\<n>\<file>.
std::vector<std::wstring> Copies(bool withPinned = false) {
    std::vector<std::wstring> out;
    WIN32_FIND_DATAW f;
    const std::wstring root = CopiesFolder();
    HANDLE dirs = FindFirstFileW((root + L"\\*").c_str(), &f);
    if (dirs == INVALID_HANDLE_VALUE) return out;
    std::vector<std::wstring> folders;
    do {
        if ((f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && f.cFileName[0] != L'.')
            folders.push_back(root + L"\\" + f.cFileName);
    } while (FindNextFileW(dirs, &f));
    FindClose(dirs);
    for (const std::wstring& folder : folders) {
        HANDLE files = FindFirstFileW((folder + L"\\*").c_str(), &f);
        if (files == INVALID_HANDLE_VALUE) continue;
        do {
            const std::wstring file = folder + L"\\" + f.cFileName;
            if (!(f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                (withPinned || !gPinnedCopies.count(file)))
                out.push_back(file);
        } while (FindNextFileW(files, &f));
        FindClose(files);
    }
    return out;
}

// Volume and file index, as the module tells files apart.
bool SameFile(const std::wstring& x, const std::wstring& y) {
    BY_HANDLE_FILE_INFORMATION info[2] = {};
    const std::wstring* paths[2] = {&x, &y};
    for (int i = 0; i < 2; ++i) {
        HANDLE f = CreateFileW(paths[i]->c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (f == INVALID_HANDLE_VALUE) return false;
        GetFileInformationByHandle(f, &info[i]);
        CloseHandle(f);
    }
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
           info[0].nFileIndexHigh == info[1].nFileIndexHigh &&
           info[0].nFileIndexLow == info[1].nFileIndexLow;
}

using hv::Exists;

std::wstring FileName(const std::wstring& path) {
    return path.substr(path.find_last_of(L'\\') + 1);
}

// The instances of fixture libraries that initialised, in order.
std::vector<HINSTANCE> Initialised() {
    std::vector<HINSTANCE> out;
    for (const FixtureEvent& e : hv::FixtureEventsOf(kEvInitialise)) out.push_back(e.self);
    return out;
}

// A library file of its own for a test whose DSP faults: a library that faulted stays
// mapped for the rest of the process, and every later effect would get a copy of it.
std::wstring FreshDspA() {
    static int n = 0;
    const std::wstring file =
        hv::BesideExe((L"instances_fault_" + std::to_wstring(++n) + L".dll").c_str());
    EXPECT_TRUE(CopyFileW(hv::BesideExe(L"dsp_a.dll").c_str(), file.c_str(), FALSE));
    return file;
}

// One effect with host objects of its own: its own editor controls and label.
struct Track : hv::OwnedEffect {
    using OwnedEffect::OwnedEffect;
    std::wstring State() {
        void* state = nullptr;
        EXPECT_EQ(HV(fx, GetState, &state), 1040);
        return state ? static_cast<const wchar_t*>(state) : L"";
    }
    std::string Name() {
        hv::String* s = nullptr;
        HV(fx, GetName, &s);
        std::string text = hv::Text(s);
        HV(s, Release);
        return text;
    }
    void OpenEditor(HWND owner = nullptr) {
        ui.windowHandle = owner;
        ui.ForgetControls();
        HV(fx, CreateEditor, reinterpret_cast<void*>(0x10));
    }
    std::string Label() { return ui.labels.size() > 1 ? ui.labels[1]->text : "<no editor>"; }
    void Click(int button) { HV(ui.buttons.at(button)->listener, OnClick, ui.buttons.at(button)->id); }
};

// A signal exact in 16 bits, different for every seed, cut into blocks of varying length.
struct Signal {
    std::vector<float> l, r;
    std::vector<int> blocks;  // lengths, 0 among them
    Signal(unsigned seed, size_t frames) {
        std::mt19937 rng(seed);
        for (size_t i = 0; i < frames; ++i) {
            l.push_back(int16_t(rng()) / 32768.0f);
            r.push_back(int16_t(rng()) / 32768.0f);
        }
        for (size_t at = 0; at < frames;) {
            int n = static_cast<int>(rng() % 700);
            if (rng() % 9 == 0) n = 0;
            n = static_cast<int>(std::min<size_t>(n, frames - at));
            blocks.push_back(n);
            at += n;
        }
    }
};

// Feeds a signal through an effect block by block; the output is kept whole.
struct Feed {
    Feed(AudioEffect* effect, const Signal& signal)
        : fx(effect), s(signal), ol(signal.l.size()), orr(signal.r.size()) {}
    // Processes the next block; false when all are done.
    bool Step() {
        if (next >= s.blocks.size()) return false;
        const int n = s.blocks[next++];
        float* in[2] = {const_cast<float*>(s.l.data()) + at, const_cast<float*>(s.r.data()) + at};
        float* out[2] = {ol.data() + at, orr.data() + at};
        HV(fx, Process, in, out, n);
        at += n;
        return true;
    }
    void All() {
        while (Step()) {
        }
    }
    AudioEffect* fx;
    const Signal& s;
    std::vector<float> ol, orr;
    size_t next = 0, at = 0;
};

// Joins its threads on every way out of a test.
struct Threads {
    std::vector<std::thread> all;
    ~Threads() { Join(); }
    void Join() {
        for (std::thread& t : all) {
            if (t.joinable()) t.join();
        }
    }
};

class InstancesTest : public hv::HostedEffect {
protected:
    void SetUp() override {
        HostedEffect::SetUp();
        // Both fixtures hash everything they hear into their output.
        hv::Control().transform[1] = kHistory;
        hv::Control().transform[2] = kHistory;
        hv::ClearFixtureEvents();
        a = hv::BesideExe(L"dsp_a.dll");
        b = hv::BesideExe(L"dsp_b.dll");
    }
    void TearDown() override {
        HostedEffect::TearDown();
        EXPECT_TRUE(Copies().empty()) << "copies left after every effect was released";
    }
    // What one effect alone makes of `signal` through `dsp`.
    std::pair<std::vector<float>, std::vector<float>> Alone(const std::wstring& dsp,
                                                            const Signal& signal) {
        Track t(module);
        t.Restore(dsp);
        EXPECT_EQ(t.State(), dsp);
        Feed f(t.fx, signal);
        f.All();
        return {f.ol, f.orr};
    }
    std::wstring a, b;
};

// ---- one instance per effect ----

TEST_F(InstancesTest, EachEffectHearsOnlyItsOwnInputBitForBit) {
    struct Case {
        const char* name;
        std::vector<int> libraries;  // 0: dsp_a, 1: dsp_b, per effect
        bool threads;
    } cases[] = {
        {"the same library in two effects, one thread", {0, 0}, false},
        {"the same library in two effects, two threads", {0, 0}, true},
        {"the same library in three effects, one thread", {0, 0, 0}, false},
        {"the same library in three effects, three threads", {0, 0, 0}, true},
        {"two libraries, one thread", {0, 1}, false},
        {"two libraries, two threads", {0, 1}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t n = c.libraries.size();
        std::vector<std::unique_ptr<Signal>> signals;
        std::vector<std::pair<std::vector<float>, std::vector<float>>> want;
        for (size_t i = 0; i < n; ++i) {
            signals.emplace_back(new Signal(100 + static_cast<unsigned>(i), 30000));
            want.push_back(Alone(c.libraries[i] ? b : a, *signals[i]));
        }
        std::vector<std::unique_ptr<Track>> tracks;
        std::vector<std::unique_ptr<Feed>> feeds;
        for (size_t i = 0; i < n; ++i) {
            tracks.emplace_back(new Track(module));
            tracks[i]->Restore(c.libraries[i] ? b : a);
            feeds.emplace_back(new Feed(tracks[i]->fx, *signals[i]));
        }
        // Copies only for the second and later instances of one library.
        const size_t sameAsFirst = std::count(c.libraries.begin(), c.libraries.end(), 0);
        EXPECT_EQ(Copies().size(), sameAsFirst - 1);
        if (c.threads) {
            Threads threads;
            std::atomic<bool> go{false};
            for (size_t i = 0; i < n; ++i) {
                threads.all.emplace_back([&, i] {
                    while (!go) Sleep(0);
                    feeds[i]->All();
                });
            }
            go = true;
            threads.Join();
        } else {
            for (bool more = true; more;) {
                more = false;
                for (auto& f : feeds) more = f->Step() || more;
            }
        }
        for (size_t i = 0; i < n; ++i) {
            EXPECT_TRUE(feeds[i]->ol == want[i].first && feeds[i]->orr == want[i].second)
                << "effect " << i << " did not sound as it does alone";
        }
        tracks.clear();
        EXPECT_TRUE(Copies().empty());
    }
}

TEST_F(InstancesTest, CopiesAreMadeForLaterInstancesNamedLikeTheOriginalAndGoWithThem) {
    // A long name, whose short form another effect names.
    const std::wstring longName = hv::BesideExe(L"dsp_with_a_long_file_name.dll");
    ASSERT_TRUE(CopyFileW(a.c_str(), longName.c_str(), FALSE));
    wchar_t shortName[MAX_PATH] = {};
    GetShortPathNameW(longName.c_str(), shortName, MAX_PATH);

    Track first(module), second(module), third(module);
    first.Restore(longName);
    EXPECT_TRUE(hv::IsLoaded(longName)) << "the first instance is the original itself";
    EXPECT_TRUE(Copies().empty());
    second.Restore(shortName);
    third.Restore(longName);
    const std::vector<std::wstring> copies = Copies();
    ASSERT_EQ(copies.size(), 2u);
    for (const std::wstring& c : copies) {
        EXPECT_EQ(FileName(c), L"dsp_with_a_long_file_name.dll") << hv::Utf8(c.c_str());
        EXPECT_TRUE(hv::IsLoaded(c));
    }
    // Three instances, three initialise entries; each saves the path its user chose.
    const std::vector<HINSTANCE> inits = Initialised();
    ASSERT_EQ(inits.size(), 3u);
    EXPECT_EQ(std::set<HINSTANCE>(inits.begin(), inits.end()).size(), 3u);
    EXPECT_EQ(second.State(), shortName);
    EXPECT_EQ(third.State(), longName);
    // The original's folder was a place to look for the copies' side libraries during their
    // load only: the host's own search path is as it was.
    HMODULE found = LoadLibraryExW(L"dsp_idle.dll", nullptr, LOAD_LIBRARY_SEARCH_USER_DIRS);
    EXPECT_EQ(found, nullptr) << "the original's folder stayed in the search path";
    if (found) FreeLibrary(found);

    // The original's effect unloads: the copies keep running, and the next effect to load
    // the library gets the original again.
    first.Restore(L"");
    EXPECT_FALSE(hv::IsLoaded(longName));
    EXPECT_EQ(Copies(), copies);
    Track fourth(module);
    fourth.Restore(longName);
    EXPECT_TRUE(hv::IsLoaded(longName));
    EXPECT_EQ(Copies(), copies);

    // A copy goes with its unload, and its folder with it.
    second.Restore(L"");
    EXPECT_EQ(Copies().size(), 1u);
    EXPECT_FALSE(Exists(copies[0].substr(0, copies[0].find_last_of(L'\\')))) ;
    HV(third.fx, Close);
    EXPECT_TRUE(Copies().empty());
    fourth.Release();
    first.Release();
    second.Release();
    third.Release();
    EXPECT_FALSE(Exists(CopiesFolder())) << "this process's folder goes once it is empty";
    DeleteFileW(longName.c_str());
}

TEST_F(InstancesTest, OneFileUnderAnySpellingIsOneOriginal) {
    // Spellings of dsp_a.dll that the loader would map as the instance already running.
    const std::wstring folder = a.substr(0, a.find_last_of(L'\\'));
    std::wstring upper = a;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::towupper);
    const std::wstring dotted = folder + L"\\..\\" + FileName(folder) + L"\\DSP_A.DLL";
    const std::wstring link = hv::BesideExe(L"dsp_a_hard_link.dll");
    // A link left by an earlier run cannot be deleted while another program maps the file
    // under its other name; it is the same file then, and serves.
    DeleteFileW(link.c_str());
    if (!CreateHardLinkW(link.c_str(), a.c_str(), nullptr)) {
        ASSERT_TRUE(SameFile(link, a)) << "no hard link of dsp_a.dll";
    }
    // A copy of the file is another file: it is an original of its own.
    const std::wstring other = hv::BesideExe(L"dsp_a_other_file.dll");
    ASSERT_TRUE(CopyFileW(a.c_str(), other.c_str(), FALSE));

    const struct {
        const wchar_t* name;
        std::wstring path;
        bool copy;
    } cases[] = {{L"upper case", upper, true},
                 {L"with ..", dotted, true},
                 {L"a hard link", link, true},
                 {L"another file with the same bytes", other, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(hv::Utf8(c.name));
        hv::ClearFixtureEvents();
        const Signal s1(1, 5000), s2(2, 5000);
        const auto want1 = Alone(a, s1), want2 = Alone(c.path, s2);
        Track first(module), second(module);
        first.Restore(a);
        second.Restore(c.path);
        EXPECT_EQ(Copies().size(), c.copy ? 1u : 0u);
        Feed f1(first.fx, s1), f2(second.fx, s2);
        while (f1.Step() | f2.Step()) {
        }
        EXPECT_TRUE(f1.ol == want1.first && f1.orr == want1.second);
        EXPECT_TRUE(f2.ol == want2.first && f2.orr == want2.second);
        EXPECT_EQ(second.State(), c.path);
    }
    DeleteFileW(link.c_str());
    DeleteFileW(other.c_str());
}

TEST_F(InstancesTest, ACopyThatCannotBeMadeFailsTheLoadAndNeverSharesAnInstance) {
    Track first(module);
    first.Restore(a);
    // The temp folder is a file: no folder can be made there.
    const std::wstring blocked = gTemp + L"blocked";
    HANDLE f = CreateFileW(blocked.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(f);
    SetEnvironmentVariableW(L"TMP", (blocked + L"\\").c_str());
    Track second(module);
    second.OpenEditor();
    second.Restore(a);
    SetEnvironmentVariableW(L"TMP", gTemp.c_str());
    EXPECT_EQ(second.State(), L"");
    EXPECT_EQ(second.Name(), "Quillon");
    EXPECT_EQ(second.Label(), "none");
    EXPECT_EQ(Initialised().size(), 1u) << "the first effect's instance was initialised again";
    // Its audio passes through, untouched by the first effect's DSP.
    const Signal s(3, 2000);
    Feed feed(second.fx, s);
    feed.All();
    EXPECT_TRUE(feed.ol == s.l && feed.orr == s.r);
    EXPECT_EQ(first.Name(), "Fixture A");
    DeleteFileW(blocked.c_str());
}

// ---- nothing one effect does reaches another ----

// What one effect can do; each runs on `actor` while `victim` runs on.
struct Operation {
    const char* name;
    int victimLibrary;  // 1: the actor's own library (a copy of it), 2: another
    void (*run)(struct Isolation& t);
};

struct Isolation {
    hv::Module& module;
    std::wstring a, b;
    Track actor{module}, victim{module};
    HWND owner = nullptr;
};

void BrowseToAnother(Isolation& t) {
    t.actor.OpenEditor(t.owner);
    hv::DialogUser user;
    user.choice = hv::BesideExe(L"dsp_utf8.dll");
    hv::ScopedThread dialog = user.Start();
    t.actor.Click(0);
    dialog.join();
    EXPECT_TRUE(user.found);
    EXPECT_EQ(t.actor.State(), user.choice);
}
void RestoreAnother(Isolation& t) {
    t.actor.Restore(t.b);
    EXPECT_EQ(t.actor.Name(), "Fixture B");
}
void RestoreNothing(Isolation& t) {
    t.actor.Restore(L"");
}
void RestoreTheSame(Isolation& t) {
    t.actor.Restore(t.a);
}
void CloseIt(Isolation& t) {
    HV(t.actor.fx, Close);
}
void Configure(Isolation& t) {
    t.actor.OpenEditor();
    hv::ClearFixtureEvents();
    t.actor.Click(1);
    const auto configured = hv::FixtureEventsOf(kEvConfigure);
    ASSERT_EQ(configured.size(), 1u);
}
void FaultInItsSampleEntry(Isolation& t) {
    hv::ArrangeFault(kFaultSamples, kNullWrite, 1);
    std::vector<float> l(64, 0.25f), r(64, 0.25f);
    float* io[2] = {l.data(), r.data()};
    HV(t.actor.fx, Process, io, io, 64);
    hv::Control().faultIn = kFaultNowhere;
    EXPECT_EQ(t.actor.Name(), "Fixture A: stopped after a fault");
}
void Destroy(Isolation& t) {
    t.actor.Release();
}

TEST_F(InstancesTest, NothingOneEffectDoesReachesAnother) {
    HWND owner = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200,
                                 nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(owner, nullptr) << "no X display?";
    const Operation operations[] = {
        {"Browse to another DSP", 1, BrowseToAnother},
        {"SetState with another DSP", 1, RestoreAnother},
        {"SetState with no DSP", 1, RestoreNothing},
        {"SetState with the same DSP", 1, RestoreTheSame},
        {"Close", 1, CloseIt},
        {"Config", 1, Configure},
        {"a fault", 2, FaultInItsSampleEntry},
        {"destruction", 1, Destroy},
    };
    const Signal signal(7, 20000);
    const std::pair<std::vector<float>, std::vector<float>> alone[] = {Alone(a, signal),
                                                                        Alone(b, signal)};
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.name);
        const bool faults = op.run == FaultInItsSampleEntry;
        const std::wstring victimDsp = op.victimLibrary == 1 ? a : b;
        Isolation t{module, faults ? FreshDspA() : a, b};
        t.owner = owner;
        t.actor.Restore(t.a);
        t.victim.Restore(victimDsp);
        t.victim.OpenEditor(owner);
        const std::string name = t.victim.Name(), label = t.victim.Label();
        const std::wstring state = t.victim.State();
        Feed feed(t.victim.fx, signal);
        for (size_t i = 0; i < signal.blocks.size() / 2; ++i) feed.Step();
        op.run(t);
        EXPECT_EQ(t.victim.Name(), name);
        EXPECT_EQ(t.victim.Label(), label);
        EXPECT_EQ(t.victim.State(), state);
        // Its DSP heard everything it was given, and nothing else: it sounds as alone.
        feed.All();
        const auto& want = alone[op.victimLibrary - 1];
        EXPECT_TRUE(feed.ol == want.first && feed.orr == want.second)
            << "the other effect's audio changed";
    }
    DestroyWindow(owner);
}

TEST_F(InstancesTest, AFaultStopsOneInstanceAndTheLibraryLoadsAfreshAfter) {
    for (bool faultInCopy : {true, false}) {
        SCOPED_TRACE(faultInCopy ? "the copy faults" : "the original faults");
        const std::wstring dsp = FreshDspA();
        Track original(module), copied(module);
        original.Restore(dsp);
        copied.Restore(dsp);
        ASSERT_EQ(Copies().size(), 1u);
        const std::wstring copy = Copies()[0];
        Track& faulting = faultInCopy ? copied : original;
        Track& other = faultInCopy ? original : copied;
        hv::ArrangeFault(kFaultSamples, kIllegalInstruction, 1);
        const Signal s(9, 4000);
        Feed stopped(faulting.fx, s);
        stopped.All();
        hv::Control().faultIn = kFaultNowhere;
        EXPECT_EQ(faulting.Name(), "Fixture A: stopped after a fault");
        EXPECT_TRUE(stopped.ol == s.l && stopped.orr == s.r) << "audio passes through";
        EXPECT_EQ(faulting.State(), dsp) << "the project keeps the choice";
        EXPECT_TRUE(hv::IsLoaded(faultInCopy ? copy : dsp)) << "the instance stays mapped";
        if (faultInCopy) gPinnedCopies.insert(copy);
        // The other instance runs on, untouched.
        EXPECT_EQ(other.Name(), "Fixture A");
        const auto want = Alone(dsp, s);
        Feed on(other.fx, s);
        on.All();
        EXPECT_TRUE(on.ol == want.first && on.orr == want.second);
        // Loading the library again gives a fresh instance, never the stopped one: its
        // start-up code runs again.
        hv::ClearFixtureEvents();
        faulting.Restore(dsp);
        EXPECT_EQ(faulting.Name(), "Fixture A");
        EXPECT_EQ(hv::FixtureEventsOf(kEvAttach).size(), 1u);
        Feed again(faulting.fx, s);
        again.All();
        EXPECT_TRUE(again.ol == want.first && again.orr == want.second);
    }
}

// ---- what earlier processes left ----

// A process this test starts, ended and waited for on every way out.
struct Child {
    PROCESS_INFORMATION pi = {};
    explicit Child(const std::wstring& args, bool suspended = false) {
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        std::wstring cmd = L"\"" + hv::BesideExe(L"quillon-host.exe") + L"\" " + args;
        if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE,
                            suspended ? CREATE_SUSPENDED : 0, nullptr, nullptr, &si, &pi)) {
            pi = {};
        }
    }
    ~Child() {
        if (!pi.hProcess) return;
        if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) {
            TerminateProcess(pi.hProcess, 99);
            WaitForSingleObject(pi.hProcess, 10000);
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    // Waits at most `ms` for it to end by itself.
    bool Finished(DWORD ms) { return WaitForSingleObject(pi.hProcess, ms) == WAIT_OBJECT_0; }
};

// Makes <temp>\Quillon\<name>\<n>\dsp_a.dll.
std::wstring Leftover(const std::wstring& name) {
    const std::wstring root = gTemp + L"Quillon\\";
    CreateDirectoryW(root.c_str(), nullptr);
    CreateDirectoryW((root + name).c_str(), nullptr);
    CreateDirectoryW((root + name + L"\\3").c_str(), nullptr);
    const std::wstring file = root + name + L"\\3\\dsp_a.dll";
    CopyFileW(hv::BesideExe(L"dsp_a.dll").c_str(), file.c_str(), FALSE);
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY);
    return root + name;
}

void RemoveLeftover(const std::wstring& folder) {
    const std::wstring file = folder + L"\\3\\dsp_a.dll";
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(file.c_str());
    RemoveDirectoryW((folder + L"\\3").c_str());
    RemoveDirectoryW(folder.c_str());
}

TEST(StaleCopiesTest, AProcesssFirstEffectRemovesWhatDeadProcessesLeftAndNothingElse) {
    DWORD dead = 0;
    {
        Child gone(L"--version");
        ASSERT_NE(gone.pi.hProcess, nullptr);
        ASSERT_TRUE(gone.Finished(60000));
        dead = gone.pi.dwProcessId;
    }
    Child alive(L"--version", true);  // stays suspended: a live process
    Child host(L"render --seconds 0.1 --out \"" + gTemp + L"stale.wav\"", true);
    ASSERT_NE(alive.pi.hProcess, nullptr);
    ASSERT_NE(host.pi.hProcess, nullptr);
    const std::wstring deadFolder = Leftover(std::to_wstring(dead));
    const std::wstring ownFolder = Leftover(std::to_wstring(host.pi.dwProcessId));
    const std::wstring liveFolder = Leftover(std::to_wstring(alive.pi.dwProcessId));
    const std::wstring notAPid = Leftover(L"notes"), leadingZero = Leftover(L"0" + std::to_wstring(dead));
    ResumeThread(host.pi.hThread);
    ASSERT_TRUE(host.Finished(60000)) << "the reference host did not finish";
    DWORD code = 99;
    GetExitCodeProcess(host.pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(Exists(deadFolder)) << "a dead process's folder stays";
    EXPECT_FALSE(Exists(ownFolder)) << "the folder named after the new process's id stays";
    EXPECT_TRUE(Exists(liveFolder + L"\\3\\dsp_a.dll")) << "a live process's copy was removed";
    EXPECT_TRUE(Exists(notAPid + L"\\3\\dsp_a.dll"));
    EXPECT_TRUE(Exists(leadingZero + L"\\3\\dsp_a.dll"));
    for (const std::wstring& f : {deadFolder, ownFolder, liveFolder, notAPid, leadingZero}) {
        RemoveLeftover(f);
    }
    DeleteFileW((gTemp + L"stale.wav").c_str());
}

}  // namespace
