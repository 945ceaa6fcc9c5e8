// A DSP in a process of its own (the companion program quillon-dsp.exe), through the real
// Quillon.ae: fixture DSPs that hang, exit, abort, fast-fail, overflow their stack, wreck
// their heap or throw out of an entry leave the host running; a host that dies leaves no
// companion; audio comes out bit for bit as in-process; the choice travels in the record; and
// the DSP's dialog runs in the companion while the host's thread goes on.
//
// Each deed runs in a child process of this program, ended when it does not finish in time,
// so that a deed that takes its host down, or a wait that never ends, shows as that case's
// failure and never as a stuck run. The children run a few at a time.
//
// Every time bound here is a deadline the module keeps (runner/DspRunner.h lists them) plus
// generous slack: a bound for hangs on a busy machine, never a speed check.
//
// The program runs with an APPDATA, a TMP and a copy of the sample DSP of its own
// (ownprocess-test-<pid> beside it), which its children share: the sample DSP keeps its INI
// beside itself, and other test programs render it at the same time.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "abi/CompanionProcesses.h"
#include "abi/DialogUser.h"
#include "abi/EditedEffect.h"
#include "abi/FixtureLog.h"
#include "abi/HostedEffect.h"
#include "abi/HostFakes.h"
#include "abi/HostPeriod.h"
#include "abi/HostProcess.h"
#include "abi/MenuUser.h"
#include "bridge/ThreadSchedule.h"
#include "hostview/Module.h"

namespace {

using hv::AudioEffect;
using Record = std::vector<uint8_t>;

// ---- the module's deadlines, and the slack on top of them ----

constexpr DWORD kBlockMs = 1000;       // one block
constexpr DWORD kFirstBlockMs = 15000; // the first block after a load or a Config
constexpr DWORD kStartMs = 10000;      // a companion started and serving
constexpr DWORD kLoadMs = 10000;       // the library loaded in it
constexpr DWORD kInitMs = 15000;       // the initialise entry
constexpr DWORD kConfigureMs = 5000;   // until the DSP's dialog is started
constexpr DWORD kQuitMs = 15000;       // the quit entry and the library freed
constexpr DWORD kEndMs = 7000;         // the companion gone after its quit: 2 s, 5 once ended
constexpr DWORD kSlackMs = 15000;
constexpr DWORD kChildMs = 90000;      // a whole child scenario

// ---- the program's own folder ----

std::wstring gRoot;   // with a trailing backslash
std::wstring gWidth;  // its copy of the sample DSP

using hv::Quote;

std::wstring Widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// Made by the program run from the command line; a child is handed its parent's in the
// environment and leaves it as it found it.
class PrivateFolder : public testing::Environment {
public:
    void SetUp() override {
        wchar_t given[MAX_PATH] = {};
        child_ = GetEnvironmentVariableW(L"QUILLON_OWNPROCESS_ROOT", given, MAX_PATH) > 0;
        if (child_) {
            gRoot = given;
        } else {
            RemoveStale();
            gRoot = Root(GetCurrentProcessId()) + L"\\";
            hv::RemoveTree(gRoot.substr(0, gRoot.size() - 1));
            CreateDirectoryW(gRoot.c_str(), nullptr);
            for (const wchar_t* sub : {L"appdata", L"temp", L"width", L"out"}) {
                CreateDirectoryW((gRoot + sub).c_str(), nullptr);
            }
            CopyFileW(hv::BesideExe(L"stereo_width.dll").c_str(),
                      (gRoot + L"width\\stereo_width.dll").c_str(), FALSE);
            SetEnvironmentVariableW(L"QUILLON_OWNPROCESS_ROOT", gRoot.c_str());
            SetEnvironmentVariableW(L"APPDATA", (gRoot + L"appdata").c_str());
            SetEnvironmentVariableW(L"TMP", (gRoot + L"temp").c_str());
            SetEnvironmentVariableW(L"TEMP", (gRoot + L"temp").c_str());
        }
        gWidth = gRoot + L"width\\stereo_width.dll";
    }
    void TearDown() override {
        if (!child_) hv::RemoveTree(gRoot.substr(0, gRoot.size() - 1));
    }

private:
    static std::wstring Root(DWORD pid) { return hv::ProcessFolder(kFolder, pid); }
    // What runs that are gone left (a run ended midway).
    static void RemoveStale() { hv::RemoveFoldersOfEndedProcesses(kFolder); }
    static constexpr const wchar_t* kFolder = L"ownprocess-test-";
    bool child_ = false;
};
const auto* const kPrivateFolder = testing::AddGlobalTestEnvironment(new PrivateFolder);

// ---- companions ----

using hv::CompanionsOf;

std::vector<DWORD> OwnCompanions() {
    return CompanionsOf(GetCurrentProcessId());
}

// Waits until process `pid` has exactly `n` companions; false when `ms` pass first.
bool AwaitCompanions(DWORD pid, size_t n, DWORD ms) {
    const ULONGLONG start = GetTickCount64();
    for (int i = 0; i < 100000; ++i) {
        if (CompanionsOf(pid).size() == n) return true;
        if (GetTickCount64() - start > ms) break;
        Sleep(20);
    }
    return CompanionsOf(pid).size() == n;
}

// Top-level windows titled `title` of this process's companions.
std::vector<HWND> CompanionWindows(const wchar_t* title) {
    const std::vector<DWORD> companions = OwnCompanions();
    std::vector<HWND> out;
    for (HWND w = FindWindowExW(nullptr, nullptr, nullptr, title); w;
         w = FindWindowExW(nullptr, w, nullptr, title)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (std::find(companions.begin(), companions.end(), pid) != companions.end()) {
            out.push_back(w);
        }
    }
    return out;
}

struct Stopwatch {
    ULONGLONG start = GetTickCount64();
    DWORD ms() const { return static_cast<DWORD>(GetTickCount64() - start); }
};

// ---- records ----

Record RecordOf(const hv::Chunk& c) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(c.units);
    return Record(b, b + 1040);
}

size_t PathUnits(const Record& r) {
    size_t n = 0;
    while (n < 520 && (r[2 * n] | r[2 * n + 1])) ++n;
    return n;
}

uint32_t Get16(const Record& r, size_t at) {
    return r[at] | r[at + 1] << 8;
}
uint32_t Get32(const Record& r, size_t at) {
    return Get16(r, at) | Get16(r, at + 2) << 16;
}

bool IdBlockChecks(const Record& r) {
    const size_t at = 2 * PathUnits(r) + 10;
    return at + 16 <= r.size() && memcmp(&r[at], "QSID", 4) == 0 &&
           Get32(r, at + 12) == hv::Crc32(&r[at], 12);
}

// The end of a settings block that checks, as a reader that knows nothing after it reads it;
// 0 when there is none.
size_t SettingsBlockEnd(const Record& r) {
    const size_t at = 2 * PathUnits(r) + 26;
    if (!IdBlockChecks(r) || at + 16 > r.size() || memcmp(&r[at], "QSET", 4) != 0) return 0;
    const size_t stored = Get16(r, at + 6);
    if (at + 16 + stored > r.size()) return 0;
    std::vector<uint8_t> covered(r.begin() + at, r.begin() + at + 12);
    covered.insert(covered.end(), r.begin() + at + 16, r.begin() + at + 16 + stored);
    return Get32(r, at + 12) == hv::Crc32(covered.data(), covered.size()) ? at + 16 + stored : 0;
}

// Where the own-process block belongs: after the settings block, or where one would start;
// right after the module mark in a record without an id block.
size_t OwnProcessPlace(const Record& r) {
    const size_t n = PathUnits(r);
    if (!IdBlockChecks(r)) return 2 * n + 10;
    const size_t end = SettingsBlockEnd(r);
    return end ? end : 2 * n + 26;
}

bool HasOwnProcessBlock(const Record& r) {
    const size_t at = OwnProcessPlace(r);
    static const uint8_t head[8] = {'Q', 'P', 'R', 'C', 1, 0, 0, 0};
    return at + 12 <= r.size() && memcmp(&r[at], head, 8) == 0 &&
           Get32(r, at + 8) == hv::Crc32(head, 8);
}

Record LoadRecord(const std::wstring& path) {
    const std::string text = hv::ReadText(path);
    return Record(text.begin(), text.end());
}

// ---- effects and blocks ----

constexpr int kFrames = 256;

enum class Heard { kPassedThrough, kInverted, kOther };

const char* HeardName(Heard h) {
    return h == Heard::kPassedThrough ? "passed through" : h == Heard::kInverted ? "inverted"
                                                                                 : "changed";
}

// Blocks of a signal that is not 16-bit exact, so that what went through a DSP shows.
struct Blocks {
    std::vector<float> l, r, ol, orr;
    Blocks() : l(kFrames), r(kFrames), ol(kFrames), orr(kFrames) {
        for (int i = 0; i < kFrames; ++i) {
            l[i] = 0.25f + i * 1e-6f;
            r[i] = -0.4f - i * 1e-6f;
        }
    }
    Heard Run(AudioEffect* fx) {
        float* in[2] = {l.data(), r.data()};
        float* out[2] = {ol.data(), orr.data()};
        std::fill(ol.begin(), ol.end(), 7.0f);
        std::fill(orr.begin(), orr.end(), 7.0f);
        HV(fx, Process, in, out, kFrames);
        if (memcmp(l.data(), ol.data(), kFrames * 4) == 0 &&
            memcmp(r.data(), orr.data(), kFrames * 4) == 0) {
            return Heard::kPassedThrough;
        }
        // The fixtures negate the 16-bit samples: the input, rounded and negated.
        for (int i = 0; i < kFrames; ++i) {
            if (std::fabs(ol[i] + l[i]) > 1.0f / 32768 || std::fabs(orr[i] + r[i]) > 1.0f / 32768) {
                return Heard::kOther;
            }
        }
        return Heard::kInverted;
    }
};

// One effect of the module with host objects of its own and its editor open on `owner` (a
// made-up handle when no real window is needed).
struct Effect : hv::EditedEffect {
    explicit Effect(hv::Module& module, HWND owner = reinterpret_cast<HWND>(0x10))
        : EditedEffect(module, kFrames, owner) {}
};

// An audio thread that runs blocks through an effect without pause until it is finished (at
// most 10 million blocks, or two minutes): how many ran, how many the DSP negated, how many it
// changed otherwise, and the longest.
struct BackToBack {
    explicit BackToBack(AudioEffect* fx)
        : thread(
              [this, fx] {
                  Blocks b;
                  const Stopwatch all;
                  for (long n = 0; !stop && n < 10000000 && all.ms() < 120000; ++n) {
                      const Stopwatch w;
                      const Heard h = b.Run(fx);
                      if (w.ms() > longest) longest = w.ms();
                      wrong += h == Heard::kOther;
                      inverted += h == Heard::kInverted;
                      ++blocks;
                  }
              },
              &stop) {}
    // Until `n` blocks more than `since` have run, or `count` milliseconds' sleeps; whether
    // they did.
    bool AwaitBlocks(long since, long n, int count = 2000) {
        for (int k = 0; k < count && blocks < since + n; ++k) Sleep(1);
        return blocks >= since + n;
    }
    void Finish() {
        stop = true;
        thread.join();
    }

    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0}, wrong{0}, inverted{0};
    std::atomic<DWORD> longest{0};
    hv::ScopedThread thread;  // last: made after the counts, ended before them
};

// ---- child processes ----

struct ChildResult {
    std::string name;
    hv::HostRun run;
};

// Runs this program once per gtest filter, `atOnce` at a time, each bounded by kChildMs;
// their results in the order given.
std::vector<ChildResult> RunChildren(const std::vector<std::string>& filters, size_t atOnce) {
    std::vector<ChildResult> results(filters.size());
    std::vector<std::unique_ptr<hv::HostProcess>> running(filters.size());
    std::vector<Stopwatch> started(filters.size());
    const std::wstring self = hv::BesideExe(L"test_ownprocess.exe");
    size_t next = 0, done = 0;
    auto finish = [&](size_t i) {
        results[i].name = filters[i];
        results[i].run = running[i]->Finish(0);
        running[i].reset();
        ++done;
    };
    while (done < filters.size()) {
        size_t active = 0;
        for (auto& p : running) active += p != nullptr;
        while (active < atOnce && next < filters.size()) {
            const std::wstring n = std::to_wstring(next);
            running[next] = std::make_unique<hv::HostProcess>(
                L"--gtest_also_run_disabled_tests --gtest_filter=" + Widen(filters[next]),
                gRoot + L"out\\child" + n + L".out", gRoot + L"out\\child" + n + L".err", self);
            started[next] = Stopwatch();
            ++next;
            ++active;
        }
        std::vector<HANDLE> waits;
        std::vector<size_t> which;
        for (size_t i = 0; i < running.size(); ++i) {
            if (!running[i]) continue;
            if (!running[i]->started() || started[i].ms() > kChildMs) {
                finish(i);  // ended now: it hung
                continue;
            }
            waits.push_back(running[i]->process());
            which.push_back(i);
        }
        if (waits.empty()) continue;
        const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(),
                                               FALSE, 500);
        if (r < WAIT_OBJECT_0 + waits.size()) finish(which[r - WAIT_OBJECT_0]);
    }
    return results;
}

void ExpectPassed(const ChildResult& c) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run.exitCode, 0u) << c.run.out << c.run.err;
    EXPECT_NE(c.run.out.find("[  PASSED  ] 1 test"), std::string::npos) << c.run.out << c.run.err;
}

// ---- the deeds ----

enum Entry { kSample, kInit, kConfig, kQuit };
const char* const kEntryNames[] = {"sample", "init", "config", "quit"};

// What the effect shows once the deed is done.
enum class After {
    kNotResponding,  // the companion ended or hung: "Deed: not responding"
    kStopped,        // the companion's guard caught it: "Deed: stopped after a fault"
    kEither,         // a wrecked heap: no visible effect under Wine, or either of the two
    kRuns,           // a hang in the configure entry: audio flows on the companion's thread
};

struct DeedCase {
    std::string deed;
    Entry entry;
    After after;
    bool destroyed;  // ends by destruction alone, without Close
    std::string Name() const {
        return deed + "_" + kEntryNames[entry] + (destroyed ? "_destroyed" : "");
    }
    std::wstring Dsp() const {
        return hv::BesideExe(Widen("dsp_deed_" + deed + "_" + kEntryNames[entry] + ".dll").c_str());
    }
};

// gtest names a case by it in its messages.
void PrintTo(const DeedCase& c, std::ostream* os) {
    *os << c.Name();
}

// Every deed in every entry, slowest first (a hang waits out a deadline), and the deeds that
// make the end wait also ended by destruction alone.
std::vector<DeedCase> AllDeeds() {
    std::vector<DeedCase> out;
    for (const char* deed : {"hang", "exit", "abort", "fastfail", "overflow", "heap", "throw"}) {
        for (Entry entry : {kQuit, kConfig, kInit, kSample}) {
            const std::string d = deed;
            After after = After::kNotResponding;
            if (d == "overflow") after = After::kStopped;
            if (d == "heap") after = After::kEither;
            if (d == "hang" && entry == kConfig) after = After::kRuns;
            out.push_back({d, entry, after, false});
            if ((d == "hang" || d == "exit") && (entry == kQuit || entry == kConfig)) {
                out.push_back({d, entry, after, true});
            }
        }
    }
    return out;
}

class DeedChild : public testing::TestWithParam<DeedCase> {
protected:
    void SetUp() override { setvbuf(stdout, nullptr, _IONBF, 0); }  // survives its ending
};

// Blocks until one passes through: the deed in a dialog's entry takes effect when the
// companion gets there. The blocks before are the DSP's. Bounded by count and time.
Heard RunUntilPassedThrough(Blocks& b, AudioEffect* fx, int* blocks) {
    const Stopwatch w;
    Heard h = Heard::kInverted;
    for (*blocks = 0; *blocks < 100000 && w.ms() < kFirstBlockMs + kSlackMs; ++*blocks) {
        h = b.Run(fx);
        if (h != Heard::kInverted) break;
    }
    return h;
}

TEST_P(DeedChild, TheHostLives) {
    const DeedCase& c = GetParam();
    const std::wstring dsp = c.Dsp();
    const Record chunk = RecordOf(hv::ChunkFor(dsp, 0, true));
    hv::Module module;
    ASSERT_TRUE(module.Load());
    Effect e(module);
    Blocks b;
    const DWORD self = GetCurrentProcessId();

    Stopwatch w;
    e.Restore(chunk);
    printf("child: restored in %lu ms\n", w.ms());
    // A hang in the initialise entry costs its deadline.
    EXPECT_LE(w.ms(), kStartMs + kLoadMs + kInitMs + kSlackMs);
    EXPECT_FALSE(hv::IsLoaded(dsp)) << "the DSP runs in the host's process";

    // Until the deed, the DSP runs (in its companion): its audio is inverted.
    if (c.entry != kInit) {
        ASSERT_EQ(e.Name(), "Deed");
        ASSERT_EQ(CompanionsOf(self).size(), 1u);
        for (int i = 0; i < 20; ++i) ASSERT_EQ(b.Run(e.fx), Heard::kInverted) << "block " << i;
    }
    // The deed.
    Heard deedBlock = Heard::kPassedThrough;
    if (c.entry == kSample) {
        w = Stopwatch();
        deedBlock = b.Run(e.fx);
        printf("child: the deed's block took %lu ms\n", w.ms());
        EXPECT_LE(w.ms(), kBlockMs + kSlackMs);
    } else if (c.entry == kInit) {
        deedBlock = b.Run(e.fx);
    } else if (c.entry == kConfig) {
        w = Stopwatch();
        e.ClickConfig();
        // Config returns once the companion has started the dialog, whatever it then does.
        EXPECT_LE(w.ms(), kConfigureMs + kSlackMs);
        if (c.after == After::kRuns) {
            // While the dialog's entry runs, Config is not offered again: a second click
            // asks the companion nothing (its thread would not answer) and the audio goes on.
            w = Stopwatch();
            e.ClickConfig();
            EXPECT_LE(w.ms(), kConfigureMs + kSlackMs);
            for (int i = 0; i < 50; ++i) {
                ASSERT_EQ(b.Run(e.fx), Heard::kInverted) << "audio stopped in block " << i;
            }
            deedBlock = Heard::kInverted;
        } else if (c.after == After::kEither) {
            deedBlock = b.Run(e.fx);
        } else {
            int blocks = 0;
            deedBlock = RunUntilPassedThrough(b, e.fx, &blocks);
            printf("child: %d blocks ran after Config until the deed's\n", blocks);
        }
    }
    if (c.entry != kQuit) {
        if (c.after == After::kEither) {
            EXPECT_NE(deedBlock, Heard::kOther);
            for (int i = 0; i < 50; ++i) ASSERT_NE(b.Run(e.fx), Heard::kOther) << "block " << i;
        } else if (c.after != After::kRuns) {
            EXPECT_EQ(deedBlock, Heard::kPassedThrough) << HeardName(deedBlock);
            // From then on blocks pass through without waiting: 50 blocks that each waited
            // for the DSP would take 50 deadlines.
            w = Stopwatch();
            for (int i = 0; i < 50; ++i) {
                ASSERT_EQ(b.Run(e.fx), Heard::kPassedThrough) << "block " << i << " after";
            }
            EXPECT_LE(w.ms(), kBlockMs + kSlackMs);
        }
        // The name and the label say so.
        const std::string name = e.Name();
        switch (c.after) {
            case After::kNotResponding:
                EXPECT_EQ(name, "Deed: not responding");
                break;
            case After::kStopped:
                EXPECT_EQ(name, "Deed: stopped after a fault");
                break;
            case After::kRuns:
                EXPECT_EQ(name, "Deed");
                break;
            case After::kEither:
                EXPECT_TRUE(name == "Deed" || name == "Deed: not responding" ||
                            name == "Deed: stopped after a fault")
                    << name;
                break;
        }
        EXPECT_EQ(e.Label(), name);
        // The project keeps the choice, and the DSP's companion is gone (a hang in a
        // dialog leaves it serving the audio).
        const Record saved = e.Saved();
        EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(saved.data())), dsp);
        EXPECT_TRUE(HasOwnProcessBlock(saved));
        if (c.after == After::kRuns) {
            EXPECT_EQ(CompanionsOf(self).size(), 1u);
        } else if (c.after != After::kEither) {
            EXPECT_TRUE(AwaitCompanions(self, 0, kSlackMs)) << "its companion was left running";
        }
    }
    // A restored record starts a new companion, where the DSP runs again.
    if (c.entry == kSample && c.after != After::kEither) {
        e.Restore(chunk);
        EXPECT_EQ(e.Name(), "Deed");
        for (int i = 0; i < 5; ++i) EXPECT_EQ(b.Run(e.fx), Heard::kInverted) << "again, block " << i;
        EXPECT_EQ(CompanionsOf(self).size(), 1u);
    }

    // The end: Close (the quit entry's deed), or destruction alone.
    HV(e.fx, DestroyEditor);
    e.ui.watch.ReleaseAll();
    if (!c.destroyed) {
        w = Stopwatch();
        HV(e.fx, Close);
        printf("child: Close took %lu ms\n", w.ms());
        EXPECT_LE(w.ms(), kQuitMs + kEndMs + kSlackMs);
        EXPECT_EQ(e.Name(), "Quillon");
        for (int i = 0; i < 5; ++i) EXPECT_EQ(b.Run(e.fx), Heard::kPassedThrough);
        EXPECT_TRUE(AwaitCompanions(self, 0, kSlackMs)) << "a companion outlived Close";
    }
    w = Stopwatch();
    EXPECT_EQ(HV(e.fx, Release), 0);
    e.fx = nullptr;
    printf("child: destruction took %lu ms\n", w.ms());
    EXPECT_LE(w.ms(), kQuitMs + kEndMs + kSlackMs);
    EXPECT_TRUE(AwaitCompanions(self, 0, kSlackMs)) << "a companion outlived its effect";
    module.Unload();
}

INSTANTIATE_TEST_SUITE_P(DISABLED_InChild, DeedChild, testing::ValuesIn(AllDeeds()),
                         [](const testing::TestParamInfo<DeedCase>& i) { return i.param.Name(); });

TEST(DeedTest, EveryDeedInEveryEntryLeavesTheHostRunning) {
    std::vector<std::string> filters;
    for (const DeedCase& c : AllDeeds()) {
        filters.push_back("DISABLED_InChild/DeedChild.TheHostLives/" + c.Name());
    }
    for (const ChildResult& r : RunChildren(filters, 4)) ExpectPassed(r);
}

// ---- audio, bit for bit ----

// One effect of a render's chain: a DSP, its module, and whether the own-process render runs
// it in a process of its own.
struct Link {
    std::wstring dsp;
    int module;
    bool own;
};

std::wstring Fixture(const wchar_t* name) {
    return hv::BesideExe(name);
}

// The lines of a render's summary that do not depend on the machine: the effects' names, the
// delay and the levels.
std::string Summary(const std::string& out) {
    std::string kept;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        for (const char* head : {"Effect", "Delay:", "  input", "  output"}) {
            if (line.compare(0, strlen(head), head) == 0) kept += line + "\n";
        }
        at = end + 1;
    }
    return kept;
}

TEST(BitExactTest, InItsOwnProcessEveryDspSoundsAsInProcess) {
    const std::wstring width = gWidth, lookahead = Fixture(L"dsp_lookahead.dll"),
                       history = Fixture(L"dsp_history.dll"), multi = Fixture(L"dsp_multi.dll");
    const struct {
        const char* name;
        std::vector<Link> chain;
        std::wstring options;
    } cases[] = {
        {"the sample DSP", {{width, 0, true}}, L"--block 512"},
        {"a look-ahead DSP holding 7680 frames back, answering 0 or 200 for each 100",
         {{lookahead, 0, true}}, L"--block 100 --tail 0.5"},
        {"the same in long blocks, answering multiples of 256", {{lookahead, 0, true}},
         L"--block 4096 --tail 0.5"},
        {"a DSP whose output hashes all it heard", {{history, 0, true}}, L"--block 333"},
        {"one-frame blocks", {{history, 0, true}}, L"--block 1 --seconds 0.1"},
        {"the second module of three (negates)", {{multi, 1, true}}, L"--block 512"},
        {"the third (halves)", {{multi, 2, true}}, L"--block 64"},
        {"the 16-bit round trip", {{Fixture(L"dsp_a.dll"), 0, true}}, L"--block 4096"},
        {"a DSP that faults in its 100th block", {{Fixture(L"dsp_crash.dll"), 0, true}},
         L"--block 64"},
        {"a DSP that overflows its stack after 20 blocks",
         {{Fixture(L"dsp_deed_overflow_sample.dll"), 0, true}}, L"--block 512"},
        {"a chain mixing both ways",
         {{lookahead, 0, true}, {history, 0, false}, {multi, 1, true}, {width, 0, false}},
         L"--block 256 --tail 0.5"},
        {"one DSP twice, in its own process and here",
         {{history, 0, true}, {history, 0, false}}, L"--block 512"},
    };
    // Each case rendered both ways, four renders at a time.
    struct Render {
        std::wstring out, state;
        std::unique_ptr<hv::HostProcess> host;
        hv::HostRun run;
    };
    const size_t n = sizeof cases / sizeof cases[0];
    std::vector<Render> renders(2 * n);
    for (size_t i = 0; i < renders.size(); ++i) {
        const auto& c = cases[i / 2];
        const bool own = i % 2 == 1;
        Render& r = renders[i];
        const std::wstring base = gRoot + L"out\\render" + std::to_wstring(i);
        r.out = base + L".wav";
        r.state = base + L".state";
        std::wstring args = L"render --seconds 1 " + c.options;
        for (const Link& l : c.chain) {
            args += L" --dsp " + Quote(l.dsp);
            if (l.module) args += L" --module " + std::to_wstring(l.module);
            if (own && l.own) args += L" --own-process";
        }
        args += L" --out " + Quote(r.out) + L" --save-state " + Quote(r.state);
        r.host = std::make_unique<hv::HostProcess>(args, base + L".txt", base + L".err");
        if (i >= 3) {
            Render& earlier = renders[i - 3];
            earlier.run = earlier.host->Finish(kChildMs);
        }
    }
    for (size_t i = renders.size() >= 3 ? renders.size() - 3 : 0; i < renders.size(); ++i) {
        renders[i].run = renders[i].host->Finish(kChildMs);
    }
    for (size_t k = 0; k < n; ++k) {
        SCOPED_TRACE(cases[k].name);
        const Render& here = renders[2 * k];
        const Render& there = renders[2 * k + 1];
        // A DSP that stops ends the render with code 3, either way.
        EXPECT_TRUE(here.run.exitCode == 0 || here.run.exitCode == 3) << here.run.err;
        EXPECT_EQ(there.run.exitCode, here.run.exitCode) << there.run.err;
        EXPECT_EQ(Summary(there.run.out), Summary(here.run.out));
        const std::string a = hv::ReadText(here.out), b = hv::ReadText(there.out);
        ASSERT_GT(a.size(), 44u) << here.run.err;
        ASSERT_EQ(b.size(), a.size());
        const auto diff = std::mismatch(a.begin(), a.end(), b.begin());
        EXPECT_TRUE(diff.first == a.end())
            << "the files differ from byte " << (diff.first - a.begin());
        // The records say which ran in a process of its own.
        for (size_t l = 0; l < cases[k].chain.size(); ++l) {
            const std::wstring suffix = l == 0 ? L"" : L"." + std::to_wstring(l + 1);
            EXPECT_FALSE(HasOwnProcessBlock(LoadRecord(here.state + suffix))) << "effect " << l;
            EXPECT_EQ(HasOwnProcessBlock(LoadRecord(there.state + suffix)), cases[k].chain[l].own)
                << "effect " << l;
        }
    }
}

// ---- the choice in the record ----

// Tests whose host is this program.
class InHost : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!module.dll) {
            ASSERT_TRUE(module.Load());
        }
    }
    static hv::Module module;
};
hv::Module InHost::module;

TEST_F(InHost, TheChoiceRoundTripsThroughTheRecord) {
    // dsp_multi's second module negates, here or in a companion.
    const std::wstring multi = Fixture(L"dsp_multi.dll");
    Blocks b;
    Effect e(module);
    // The block right after the mark, as a host that writes records itself may put it.
    e.Restore(RecordOf(hv::ChunkFor(multi, 1, true)));
    EXPECT_EQ(e.Name(), "Multi 2");
    EXPECT_FALSE(hv::IsLoaded(multi)) << "it runs in the host's process";
    EXPECT_EQ(b.Run(e.fx), Heard::kInverted);
    EXPECT_TRUE(AwaitCompanions(GetCurrentProcessId(), 1, kSlackMs));
    // Saved after the id block (the DSP keeps no settings), and nothing after it.
    const Record saved = e.Saved();
    EXPECT_TRUE(IdBlockChecks(saved));
    EXPECT_EQ(OwnProcessPlace(saved), 2 * multi.size() + 26);
    ASSERT_TRUE(HasOwnProcessBlock(saved));
    EXPECT_EQ(std::count(saved.begin() + OwnProcessPlace(saved) + 12, saved.end(), 0),
              saved.end() - saved.begin() - static_cast<long>(OwnProcessPlace(saved)) - 12);
    {
        // Restored in another effect, it runs in a companion of that effect's.
        Effect f(module);
        f.Restore(saved);
        EXPECT_EQ(f.Name(), "Multi 2");
        EXPECT_FALSE(hv::IsLoaded(multi));
        EXPECT_EQ(b.Run(f.fx), Heard::kInverted);
        EXPECT_TRUE(HasOwnProcessBlock(f.Saved()));
        EXPECT_EQ(OwnCompanions().size(), 2u);
    }
    // A record without a block that checks runs the DSP here.
    const size_t at = OwnProcessPlace(saved);
    Record badCrc = saved, version = saved, reserved = saved, moved = saved;
    badCrc[at + 9] ^= 1;
    version[at + 4] = 2;
    reserved[at + 6] = 1;
    std::copy(saved.begin() + at, saved.begin() + at + 12, moved.begin() + at + 4);
    std::fill(moved.begin() + at, moved.begin() + at + 4, 0);
    const struct {
        const char* name;
        Record record;
    } cases[] = {{"no block", RecordOf(hv::ChunkFor(multi, 1))},
                 {"a CRC that does not check", badCrc},
                 {"another version", version},
                 {"a byte that must be zero", reserved},
                 {"the block where no reader looks", moved}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e.Restore(c.record);
        EXPECT_EQ(e.Name(), "Multi 2");
        EXPECT_TRUE(hv::IsLoaded(multi));
        EXPECT_EQ(b.Run(e.fx), Heard::kInverted);
        EXPECT_FALSE(HasOwnProcessBlock(e.Saved()));
        EXPECT_TRUE(AwaitCompanions(GetCurrentProcessId(), 0, kSlackMs));
        e.Restore(Record(1040));
        EXPECT_FALSE(hv::IsLoaded(multi));
    }
}

TEST_F(InHost, AnOlderReaderFindsTheIdAndSettingsBlocksAsTheyWere) {
    Effect e(module);
    e.Restore(RecordOf(hv::ChunkFor(gWidth, 0, true)));
    ASSERT_EQ(e.Name(), "Stereo Width \u2014 Quillon example");
    EXPECT_FALSE(hv::IsLoaded(gWidth));
    const Record own = e.Saved();
    // The sample DSP read its INI: the effect has settings, and the record carries them.
    ASSERT_GT(SettingsBlockEnd(own), 0u);
    EXPECT_EQ(OwnProcessPlace(own), SettingsBlockEnd(own));
    ASSERT_TRUE(HasOwnProcessBlock(own));
    // Without the block it is, byte for byte, the record the same effect saves running its
    // DSP here: what older readers read is unchanged.
    Record here = own;
    std::fill(here.begin() + OwnProcessPlace(own), here.begin() + OwnProcessPlace(own) + 12, 0);
    e.Restore(here);
    EXPECT_TRUE(hv::IsLoaded(gWidth));
    EXPECT_EQ(e.Saved(), here);
    e.Restore(own);
    EXPECT_FALSE(hv::IsLoaded(gWidth));
    EXPECT_EQ(e.Saved(), own);
}

TEST_F(InHost, BlocksLongerThanAnyBeforeMoveTheBufferTheCompanionShares) {
    // The host may hand a longer block than it announced, or announce a longer one: the
    // sample buffer is made anew, in a new section the companion maps before the block.
    Effect e(module);
    e.Restore(RecordOf(hv::ChunkFor(Fixture(L"dsp_multi.dll"), 1, true)));
    ASSERT_EQ(e.Name(), "Multi 2");
    const struct {
        int announced;  // SetBlockSize before the block; 0: none
        int frames;
    } blocks[] = {{0, 64}, {0, 1000}, {0, 17}, {4096, 4096}, {0, 5000}, {0, 1}, {0, 20000}, {30000, 300}};
    for (const auto& k : blocks) {
        SCOPED_TRACE(k.frames);
        if (k.announced) HV(e.fx, SetBlockSize, k.announced);
        std::vector<float> l(k.frames), r(k.frames), ol(k.frames, 7.0f), orr(k.frames, 7.0f);
        for (int i = 0; i < k.frames; ++i) {
            l[i] = 0.3f - i * 1e-5f;
            r[i] = -0.2f + i * 1e-5f;
        }
        float* in[2] = {l.data(), r.data()};
        float* out[2] = {ol.data(), orr.data()};
        HV(e.fx, Process, in, out, k.frames);
        int wrong = 0;
        for (int i = 0; i < k.frames; ++i) {
            wrong += std::fabs(ol[i] + l[i]) > 1.0f / 32768 || std::fabs(orr[i] + r[i]) > 1.0f / 32768;
        }
        EXPECT_EQ(wrong, 0);
    }
    EXPECT_EQ(e.Name(), "Multi 2");
}

TEST_F(InHost, ASlowButWorkingInitialiseEntryRunsThereAsItWouldHere) {
    // 8 s in its initialise entry (a real DSP opens a serial port there): more than a block's
    // deadline, well within the entry's own. It runs, and its blocks with it.
    const std::wstring slow = Fixture(L"dsp_slow_init.dll");
    Effect e(module);
    const Stopwatch w;
    e.Restore(RecordOf(hv::ChunkFor(slow, 0, true)));
    EXPECT_GE(w.ms(), 7900u) << "the initialise entry did not sleep";
    EXPECT_LE(w.ms(), kStartMs + kLoadMs + kInitMs + kSlackMs);
    EXPECT_FALSE(hv::IsLoaded(slow)) << "it runs in the host's process";
    EXPECT_EQ(e.Name(), "Serial port");
    // It leaves its samples as they are: what comes back is their 16-bit form, not the
    // input passed through as a stopped DSP's blocks are.
    Blocks b;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(b.Run(e.fx), Heard::kOther) << "block " << i;
    EXPECT_EQ(e.Name(), "Serial port");
    EXPECT_EQ(OwnCompanions().size(), 1u);
}

TEST(RecordHostTest, TheReferenceHostKeepsTheChoiceInTheRecordsItSavesAndRestores) {
    const std::wstring multi = Quote(Fixture(L"dsp_multi.dll"));
    const std::wstring dir = gRoot + L"out\\host";
    auto render = [&](const std::wstring& args, int i) {
        const std::wstring n = std::to_wstring(i);
        return std::make_unique<hv::HostProcess>(
            L"render --seconds 0.5 " + args + L" --out " + Quote(dir + n + L".wav") +
                L" --save-state " + Quote(dir + n + L".state"),
            dir + n + L".txt", dir + n + L".err");
    };
    auto own = render(L"--dsp " + multi + L" --module 1 --own-process", 1);
    auto here = render(L"--dsp " + multi + L" --module 1", 2);
    ASSERT_EQ(own->Finish().exitCode, 0u);
    ASSERT_EQ(here->Finish().exitCode, 0u);
    const hv::HostRun restored = render(L"--state " + Quote(dir + L"1.state"), 3)->Finish();
    ASSERT_EQ(restored.exitCode, 0u) << restored.err;
    EXPECT_TRUE(HasOwnProcessBlock(LoadRecord(dir + L"1.state")));
    EXPECT_FALSE(HasOwnProcessBlock(LoadRecord(dir + L"2.state")));
    EXPECT_TRUE(HasOwnProcessBlock(LoadRecord(dir + L"3.state"))) << "--state lost the choice";
    const std::string heard = hv::ReadText(dir + L"2.wav");
    EXPECT_GT(heard.size(), 44u);
    EXPECT_TRUE(hv::ReadText(dir + L"1.wav") == heard);
    EXPECT_TRUE(hv::ReadText(dir + L"3.wav") == heard);
}

TEST_F(InHost, ReplacementsWhileBlocksRunBackToBack) {
    // The DSP moves between the host and a companion, and companions come and go, while an
    // audio thread runs blocks without pause: each block is the DSP's (negated) or passes
    // through. A block waits at most for a whole restore (which starts, loads and initialises
    // a companion holding the effect's lock).
    const std::wstring multi = Fixture(L"dsp_multi.dll");
    const Record there = RecordOf(hv::ChunkFor(multi, 1, true));
    const Record here = RecordOf(hv::ChunkFor(multi, 1));
    Effect e(module);
    e.Restore(there);
    BackToBack audio(e.fx);
    for (int i = 0; i < 24; ++i) {
        audio.AwaitBlocks(audio.blocks, 20);
        e.Restore(i % 3 == 2 ? here : i % 3 == 1 ? Record(1040) : there);
    }
    audio.Finish();
    printf("%ld blocks, the longest %lu ms\n", audio.blocks.load(), audio.longest.load());
    EXPECT_EQ(audio.wrong, 0);
    EXPECT_LE(audio.longest, kStartMs + kLoadMs + kInitMs + kSlackMs);
    EXPECT_EQ(e.Name(), "Multi 2");
    EXPECT_TRUE(AwaitCompanions(GetCurrentProcessId(), 0, kSlackMs));
}

// ---- blocks at real time, and more companions than processors ----

// A chain of effects running dsp_multi's second module (it negates), each in a companion of
// its own, and the same chain in this process; blocks of a signal that differs in every
// block go through both, and the two must give the same samples, bit for bit. Every block
// of a companion is timed: none may wait past a block's deadline.
class Chains {
public:
    Chains(hv::Module& module, int effects) {
        const std::wstring multi = Fixture(L"dsp_multi.dll");
        for (int i = 0; i < effects; ++i) {
            own_.push_back(std::make_unique<Effect>(module));
            own_.back()->Restore(RecordOf(hv::ChunkFor(multi, 1, true)));
            here_.push_back(std::make_unique<Effect>(module));
            here_.back()->Restore(RecordOf(hv::ChunkFor(multi, 1)));
        }
    }
    // One block of `frames` through both chains; false when they differ.
    bool Run(int frames) {
        if (static_cast<int>(l_.size()) < frames) {
            for (auto* v : {&l_, &r_, &a_, &b_, &c_, &d_}) v->resize(frames);
        }
        ++block_;
        for (int i = 0; i < frames; ++i) {
            l_[i] = 0.5f * std::sin(0.01f * float(i + block_ * 7)) + 1e-6f * float(block_ % 97);
            r_[i] = -0.3f * std::cos(0.013f * float(i + block_ * 5));
        }
        auto chain = [&](std::vector<std::unique_ptr<Effect>>& fx, bool timed, float* ol,
                         float* orr) {
            std::copy(l_.begin(), l_.begin() + frames, ol);
            std::copy(r_.begin(), r_.begin() + frames, orr);
            for (auto& e : fx) {
                float* io[2] = {ol, orr};
                const double t0 = hv::NowUs();
                HV(e->fx, Process, io, io, frames);
                if (timed) longestUs_ = std::max(longestUs_, hv::NowUs() - t0);
            }
        };
        chain(own_, true, a_.data(), b_.data());
        chain(here_, false, c_.data(), d_.data());
        const bool same = memcmp(a_.data(), c_.data(), frames * 4) == 0 &&
                          memcmp(b_.data(), d_.data(), frames * 4) == 0;
        wrong_ += !same;
        return same;
    }
    // Every effect still runs its DSP (none was stopped as not responding).
    void ExpectRunning() {
        for (auto& e : own_) EXPECT_EQ(e->Name(), "Multi 2");
    }
    long wrong() const { return wrong_; }
    double longestUs() const { return longestUs_; }

private:
    std::vector<std::unique_ptr<Effect>> own_, here_;
    std::vector<float> l_, r_, a_, b_, c_, d_;
    long block_ = 0, wrong_ = 0;
    double longestUs_ = 0;
};

constexpr double kPeriod512Us = 512 * 1e6 / 44100;  // 11.6 ms
constexpr double kPeriod64Us = 64 * 1e6 / 44100;    // 1.45 ms

TEST_F(InHost, PacedAtRealTimeTheCompanionSleepsBetweenBlocks) {
    Chains c(module, 1);
    for (int i = 0; i < 20; ++i) c.Run(512);  // the companion learns the host's rhythm
    hv::CompanionTimes companion(GetCurrentProcessId());
    ASSERT_EQ(companion.count(), 1u);
    hv::HostPeriod period(kPeriod512Us);
    const double cpu0 = companion.TotalUs(), wall0 = hv::NowUs();
    for (int i = 0; i < 200; ++i) {
        period.Next();
        c.Run(512);
    }
    const double cpuUs = companion.TotalUs() - cpu0, wallUs = hv::NowUs() - wall0;
    printf("paced at 11.6 ms: the companion took %.1f %% of a processor; the longest block %.0f us\n",
           100 * cpuUs / wallUs, c.longestUs());
    EXPECT_EQ(c.wrong(), 0);
    c.ExpectRunning();
    EXPECT_LT(c.longestUs(), kBlockMs * 1000.0);
    // Spinning between blocks would take all of a processor; a companion that sleeps takes
    // a few hundredths of one. (It did some work: the figure is read.)
    EXPECT_GT(cpuUs, 0);
    EXPECT_LT(cpuUs, 0.5 * wallUs);
}

TEST_F(InHost, AHostWhoseRhythmChangesNeverWaitsPastADeadline) {
    // The companion wakes ahead of blocks it foresees; here the host's rhythm jumps from
    // 11.6 ms to 1 ms and back, then stops for 2 s, then plays again: a block that comes
    // early, or after the pause, pays a wake and nothing more.
    Chains c(module, 1);
    const struct {
        double periodUs;
        int blocks;
    } phases[] = {{kPeriod512Us, 60}, {1000, 200}, {kPeriod512Us, 60}, {2000000, 1},
                  {kPeriod512Us, 30}, {1000, 50}};
    for (const auto& p : phases) {
        hv::HostPeriod period(p.periodUs);
        for (int i = 0; i < p.blocks; ++i) {
            period.Next();
            c.Run(512);
        }
    }
    printf("the longest block %.0f us\n", c.longestUs());
    EXPECT_EQ(c.wrong(), 0);
    c.ExpectRunning();
    EXPECT_LT(c.longestUs(), kBlockMs * 1000.0);
}

TEST_F(InHost, AChainOfMoreCompanionsThanProcessorsRendersBitExact) {
    // More companions than the host has processors, blocks back to back: they take turns
    // on the processors the host leaves them, and none starves another.
    DWORD_PTR mine = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &mine, &system));
    int processors = 0;
    for (DWORD_PTR m = mine; m; m &= m - 1) ++processors;
    const int effects = std::min(processors + 2, 20);
    Chains c(module, effects);
    for (int i = 0; i < 300; ++i) c.Run(512);
    printf("%d effects on %d processors: the longest block %.0f us\n", effects, processors,
           c.longestUs());
    EXPECT_EQ(c.wrong(), 0);
    c.ExpectRunning();
    EXPECT_LT(c.longestUs(), kBlockMs * 1000.0);
}

// In a child process held to two processors (its companions inherit that): a chain of four
// paced as a host at real time plays it, at 64 frames every 1.45 ms and at 512 every 11.6 ms.
TEST(DISABLED_TwoProcessors, AChainOfFourPaced) {
    DWORD_PTR mine = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &mine, &system));
    // The lowest two of its processors.
    DWORD_PTR two = 0;
    int n = 0;
    for (DWORD_PTR m = mine; m && n < 2; m &= m - 1, ++n) two |= m & (~m + 1);
    ASSERT_NE(two & (two - 1), 0u) << "fewer than two processors";
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), two));
    hv::Module module;
    ASSERT_TRUE(module.Load());
    {
        Chains c(module, 4);
        // The companions run where the host does.
        for (DWORD id : CompanionsOf(GetCurrentProcessId())) {
            HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
            ASSERT_TRUE(h);
            DWORD_PTR theirs = 0;
            EXPECT_TRUE(GetProcessAffinityMask(h, &theirs, &system));
            EXPECT_EQ(theirs, two);
            CloseHandle(h);
        }
        const struct {
            int frames;
            double periodUs;
            int blocks;
        } runs[] = {{64, kPeriod64Us, 700}, {512, kPeriod512Us, 100}};
        for (const auto& r : runs) {
            hv::HostPeriod period(r.periodUs);
            for (int i = 0; i < r.blocks; ++i) {
                period.Next();
                c.Run(r.frames);
            }
        }
        printf("child: four on two processors, the longest block %.0f us\n", c.longestUs());
        EXPECT_EQ(c.wrong(), 0);
        c.ExpectRunning();
        EXPECT_LT(c.longestUs(), kBlockMs * 1000.0);
    }
    module.Unload();
}

TEST(TwoProcessorsTest, AChainOfFourPacedOnTwoProcessorsWaitsPastNoDeadline) {
    for (const ChildResult& r : RunChildren({"DISABLED_TwoProcessors.AChainOfFourPaced"}, 1)) {
        ExpectPassed(r);
    }
}

// ---- what the companion holds ----

TEST_F(InHost, TheCompanionHoldsNoneOfTheHostsHandles) {
    // A handle of the host's that any process it starts may inherit, to a section marked
    // with a text of its own.
    const char mark[] = "the host's own section, not for a DSP";
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE own = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0, 4096, nullptr);
    ASSERT_NE(own, nullptr);
    void* view = MapViewOfFile(own, FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    memcpy(view, mark, sizeof mark);
    Effect e(module);
    e.Restore(RecordOf(hv::ChunkFor(Fixture(L"dsp_a.dll"), 0, true)));
    ASSERT_TRUE(AwaitCompanions(GetCurrentProcessId(), 1, kSlackMs));
    HANDLE companion = OpenProcess(PROCESS_DUP_HANDLE, FALSE, OwnCompanions().at(0));
    ASSERT_NE(companion, nullptr);
    // Every handle of the companion's that is a section, looked into.
    int handles = 0, sections = 0, ours = 0;
    for (uintptr_t h = 4; h < 16384; h += 4) {
        HANDLE copy = nullptr;
        if (!DuplicateHandle(companion, reinterpret_cast<HANDLE>(h), GetCurrentProcess(), &copy, 0,
                             FALSE, DUPLICATE_SAME_ACCESS)) {
            continue;
        }
        ++handles;
        if (void* there = MapViewOfFile(copy, FILE_MAP_READ, 0, 0, 0)) {
            ++sections;
            ours += memcmp(there, mark, sizeof mark) == 0;
            UnmapViewOfFile(there);
        }
        CloseHandle(copy);
    }
    printf("the companion holds %d handles, %d of them sections\n", handles, sections);
    EXPECT_GT(sections, 0) << "found none of its handles";
    EXPECT_EQ(ours, 0) << "the companion inherited a handle of the host's";
    CloseHandle(companion);
    UnmapViewOfFile(view);
    CloseHandle(own);
}

// ---- the host thread's priority ----

// How the thread that ran a block was scheduled, as dsp_schedule plays it in every frame.
struct Shown {
    int priority;  // kNotShown: the block did not go through the DSP
    DWORD priorityClass;
    bool operator==(const Shown& o) const {
        return priority == o.priority && priorityClass == o.priorityClass;
    }
};
constexpr int kNotShown = 99;

// Blocks through dsp_schedule. Its input plays no priority, so a block that passed through
// shows as none.
struct ScheduleBlocks {
    std::vector<float> l, r, ol, orr;
    ScheduleBlocks() : l(kFrames, 0.3f), r(kFrames, -0.3f), ol(kFrames), orr(kFrames) {}
    Shown Run(AudioEffect* fx) {
        float* in[2] = {l.data(), r.data()};
        float* out[2] = {ol.data(), orr.data()};
        HV(fx, Process, in, out, kFrames);
        const long left = std::lrint(ol[0] * 32768), right = std::lrint(orr[0] * 32768);
        for (int i = 1; i < kFrames; ++i) {
            if (ol[i] != ol[0] || orr[i] != orr[0]) return {kNotShown, 0};
        }
        if (left % 256 != 0 || right <= 0) return {kNotShown, 0};
        return {static_cast<int>(left / 256), static_cast<DWORD>(right) << 4};
    }
};

// What the blocks of one step showed: how many came before the DSP played `want`, the
// first and the last that did not, and how many of those after it did not.
struct StepResult {
    long late = 0, wrong = 0;
    Shown first = {kNotShown, 0}, last = {kNotShown, 0};
};

// On the calling thread (no gtest here: the results are checked by the test's thread):
// blocks until the DSP plays `want` (bounded by count and time), then, while `until` is
// given, until it is set, then 20 more; every block after the first that played `want`
// must play it too.
StepResult BlocksAt(AudioEffect* fx, Shown want, const std::atomic<bool>* until = nullptr) {
    ScheduleBlocks b;
    StepResult r;
    const Stopwatch w;
    Shown s = r.first = b.Run(fx);
    for (long n = 0; !(s == want) && n < 10000000 && w.ms() < kSlackMs; ++n) {
        ++r.late;
        s = b.Run(fx);
    }
    r.last = s;
    if (!(s == want)) return r;
    for (long n = 0; until && !*until && n < 10000000 && w.ms() < 2 * kSlackMs; ++n) {
        // Paced, as in real time: where priorities count, the thread that sets `until` gets
        // a processor however few there are.
        Sleep(1);
        s = b.Run(fx);
        r.wrong += !(s == want);
    }
    for (int n = 0; n < 20; ++n) {
        s = b.Run(fx);
        if (!(s == want)) r.last = s;
        r.wrong += !(s == want);
    }
    return r;
}

// The priorities of process `pid`'s threads.
std::vector<int> ThreadPriorities(DWORD pid) {
    std::vector<int> out;
    for (DWORD id : hv::ThreadsOf(pid)) {
        if (HANDLE h = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id)) {
            out.push_back(GetThreadPriority(h));
            CloseHandle(h);
        }
    }
    return out;
}

TEST_F(InHost, TheDspRunsEachBlockAtThePriorityOfTheThreadThatHandsItOver) {
    // dsp_schedule plays the priority of the thread its sample entry runs on and its
    // process's class. In the host's process that is the host's thread; in a companion it is
    // the companion's audio thread, which takes the host thread's for each block: at once on
    // a thread that hands it the first time and in a companion's first block, within the
    // module's look at its thread (a tenth of a second) after a thread changes its own.
    struct ClassBack {
        ~ClassBack() { SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS); }
    } classBack;
    const std::wstring dsp = Fixture(L"dsp_schedule.dll");
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "in its own process" : "in the host's process");
        const Record record = RecordOf(hv::ChunkFor(dsp, 0, own));
        Effect e(module);
        e.Restore(record);
        ASSERT_EQ(e.Name(), "Schedule");
        ASSERT_EQ(hv::IsLoaded(dsp), !own);
        const struct {
            const char* name;
            int priority;
            DWORD priorityClass;
            bool exact;  // from the first block on
        } steps[] = {
            {"a host thread at time-critical priority", THREAD_PRIORITY_TIME_CRITICAL,
             NORMAL_PRIORITY_CLASS, true},
            {"the same thread back at normal", THREAD_PRIORITY_NORMAL, NORMAL_PRIORITY_CLASS,
             !own},
            {"another thread at highest", THREAD_PRIORITY_HIGHEST, NORMAL_PRIORITY_CLASS, true},
            {"the effect restored while it hands blocks", THREAD_PRIORITY_HIGHEST,
             NORMAL_PRIORITY_CLASS, true},
            {"the host's process in the high class, the thread at idle", THREAD_PRIORITY_IDLE,
             HIGH_PRIORITY_CLASS, !own},
        };
        StepResult results[5];
        std::atomic<bool> restoring{false}, restored{false};
        {
            // Two host threads, one after the other: the first changes its priority, the
            // second hands blocks while the effect is restored, then changes the class and
            // its priority.
            hv::ScopedThread first([&] {
                for (int k = 0; k < 2; ++k) {
                    SetThreadPriority(GetCurrentThread(), steps[k].priority);
                    results[k] = BlocksAt(e.fx, {steps[k].priority, steps[k].priorityClass});
                }
            });
            first.join();
            hv::ScopedThread second([&] {
                SetThreadPriority(GetCurrentThread(), steps[2].priority);
                results[2] = BlocksAt(e.fx, {steps[2].priority, steps[2].priorityClass});
                restoring = true;
                results[3] = BlocksAt(e.fx, {steps[3].priority, steps[3].priorityClass}, &restored);
                SetPriorityClass(GetCurrentProcess(), steps[4].priorityClass);
                SetThreadPriority(GetCurrentThread(), steps[4].priority);
                results[4] = BlocksAt(e.fx, {steps[4].priority, steps[4].priorityClass});
            });
            for (int i = 0; i < 100000 && !restoring; ++i) Sleep(1);
            e.Restore(record);
            restored = true;
            second.join();
        }
        for (int k = 0; k < 5; ++k) {
            SCOPED_TRACE(steps[k].name);
            const StepResult& r = results[k];
            EXPECT_EQ(r.last.priority, steps[k].priority) << "the priority the DSP ran at last";
            EXPECT_EQ(r.last.priorityClass, steps[k].priorityClass) << "its process's class";
            EXPECT_EQ(r.wrong, 0) << "blocks at another after it followed";
            if (steps[k].exact) {
                EXPECT_EQ(r.late, 0) << "blocks at another before, the first at "
                                     << r.first.priority << ", class " << r.first.priorityClass;
            }
        }
        if (own) {
            // Only the audio thread takes the host thread's priority: the DSP's UI on the main
            // thread, the relay and the watch stay at normal.
            ASSERT_EQ(OwnCompanions().size(), 1u);
            const std::vector<int> priorities = ThreadPriorities(OwnCompanions().at(0));
            EXPECT_GE(priorities.size(), 4u);
            EXPECT_LE(std::count_if(priorities.begin(), priorities.end(),
                                    [](int p) { return p != THREAD_PRIORITY_NORMAL; }),
                      1);
        }
        SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
    }
}

TEST(ThreadScheduleTest, TheModuleTellsAMultimediaTaskByTheBandItsThreadRunsIn) {
    // No call says which multimedia class task a thread joined; the module reads the level
    // the thread runs at. Under Wine no thread runs in a task (its avrt.dll joins none), so
    // the reading is held here to the bands of Windows' scheduler service.
    using namespace thread_schedule;
    const struct {
        const char* what;
        long level;
        DWORD priorityClass;
        Task task;
    } cases[] = {
        {"a normal thread", 8, NORMAL_PRIORITY_CLASS, kNoTask},
        {"a time-critical thread, the top of the band below", 15, NORMAL_PRIORITY_CLASS, kNoTask},
        {"the same in the high class", 15, HIGH_PRIORITY_CLASS, kNoTask},
        {"a task's thread in the service's low phase", 4, NORMAL_PRIORITY_CLASS, kNoTask},
        {"the Medium category's lowest level (Audio)", 16, NORMAL_PRIORITY_CLASS, kAudio},
        {"its highest", 22, BELOW_NORMAL_PRIORITY_CLASS, kAudio},
        {"the High category's lowest (Pro Audio)", 23, NORMAL_PRIORITY_CLASS, kProAudio},
        {"Pro Audio at its critical priority", 26, HIGH_PRIORITY_CLASS, kProAudio},
        {"a normal thread of the real-time class", 24, REALTIME_PRIORITY_CLASS, kNoTask},
        {"a time-critical one there", 31, REALTIME_PRIORITY_CLASS, kNoTask},
        {"Wine's answer, the priority itself", -15, NORMAL_PRIORITY_CLASS, kNoTask},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TaskAt(c.level, c.priorityClass), c.task) << c.what;
    }
}

// ---- the file dialog's box and the DSP's own dialog ----

// With a real window of this program's as the editor's owner, for the file dialog.
class InHostWindow : public InHost {
protected:
    void SetUp() override { ASSERT_NE(owner, nullptr) << "no X display?"; }
    hv::HostWindow window;
    HWND owner = window.hwnd;
};

const wchar_t kWidthDialog[] = L"Stereo Width settings";

// The settings file of the effect whose record this is.
std::wstring StoreFile(const Record& r) {
    const size_t at = 2 * PathUnits(r) + 14;
    std::wstring hex;
    for (size_t i = 0; i < 8; ++i) {
        wchar_t two[3];
        swprintf(two, 3, L"%02x", r[at + i]);
        hex += two;
    }
    return gRoot + L"appdata\\Quillon\\Settings\\" + hex + L".ini";
}

// Until the DSP's dialog in a companion of this program's is up; null after 30 s.
HWND AwaitCompanionDialog() {
    for (int i = 0; i < 1500; ++i) {
        const std::vector<HWND> found = CompanionWindows(kWidthDialog);
        if (!found.empty() && IsWindowVisible(found[0])) return found[0];
        Sleep(20);
    }
    return nullptr;
}

TEST_F(InHostWindow, TheBoxRunsTheDspInItsOwnProcessAndItsDialogThereWhileTheHostGoesOn) {
    Effect e(module, owner);
    hv::DialogUser pick;
    pick.choice = gWidth;
    pick.ownProcess = 1;
    e.Browse(pick);
    EXPECT_EQ(pick.boxText, L"Run in its own process");
    EXPECT_FALSE(pick.boxTicked) << "off for a new effect";
    const std::string width = "Stereo Width \u2014 Quillon example";
    EXPECT_EQ(e.Name(), width);
    EXPECT_EQ(e.Label(), width);
    EXPECT_FALSE(hv::IsLoaded(gWidth)) << "it runs in the host's process";
    // The library was looked at in a companion of its own, which is gone.
    EXPECT_TRUE(AwaitCompanions(GetCurrentProcessId(), 1, kSlackMs));
    EXPECT_TRUE(HasOwnProcessBlock(e.Saved()));
    Blocks b;
    ASSERT_EQ(b.Run(e.fx), Heard::kOther);
    const std::vector<float> wide = b.ol;

    // Config: the DSP's dialog opens in the companion and the click returns at once, so
    // this thread finds it open. A watch closes it should the click not return.
    std::atomic<bool> stop{false};
    hv::ScopedThread watch(
        [&] {
            for (int i = 0; i < 3000 && !stop; ++i) Sleep(20);
            if (stop) return;
            for (HWND w : CompanionWindows(kWidthDialog)) PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
        },
        &stop);
    e.ClickConfig();
    HWND dialog = AwaitCompanionDialog();
    ASSERT_NE(dialog, nullptr) << "Config opened no dialog in the companion";
    DWORD pid = 0;
    GetWindowThreadProcessId(dialog, &pid);
    EXPECT_EQ(OwnCompanions(), std::vector<DWORD>{pid});
    // Owned by the companion's own Winamp window: the host's windows are never handed over.
    DWORD ownerPid = 0;
    GetWindowThreadProcessId(GetWindow(dialog, GW_OWNER), &ownerPid);
    EXPECT_NE(ownerPid, GetCurrentProcessId());
    // Audio goes on while it is open; a second click opens no second dialog.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(b.Run(e.fx), Heard::kOther) << i;
    e.ClickConfig();
    SetDlgItemInt(dialog, 101, 37, FALSE);
    PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    // What the DSP wrote reaches the record once the dialog has closed.
    bool saved = false;
    for (int i = 0; i < 1500 && !saved; ++i) {
        saved = hv::ReadText(StoreFile(e.Saved())).find("WidthPercent=37\n") != std::string::npos;
        if (!saved) Sleep(20);
    }
    EXPECT_TRUE(saved) << hv::ReadText(StoreFile(e.Saved()));
    EXPECT_TRUE(CompanionWindows(kWidthDialog).empty()) << "a second dialog opened";
    stop = true;
    watch.join();
    ASSERT_EQ(b.Run(e.fx), Heard::kOther);
    EXPECT_NE(b.ol, wide) << "the new width is not heard";
    const std::vector<float> narrow = b.ol;

    // The dialog starts with the box ticked for a DSP that runs in its own process; cleared,
    // the DSP runs here.
    hv::DialogUser back;
    back.choice = gWidth;
    back.ownProcess = 0;
    e.Browse(back);
    EXPECT_TRUE(back.boxTicked);
    EXPECT_EQ(e.Name(), width);
    EXPECT_TRUE(hv::IsLoaded(gWidth));
    EXPECT_FALSE(HasOwnProcessBlock(e.Saved()));
    EXPECT_TRUE(AwaitCompanions(GetCurrentProcessId(), 0, kSlackMs));
    // The same library keeps its settings, and sounds here as it did there.
    ASSERT_EQ(b.Run(e.fx), Heard::kOther);
    EXPECT_EQ(b.ol, narrow);
}

TEST_F(InHostWindow, ALibraryOfSeveralModulesIsListedThereAndItsChoiceRunsThere) {
    const std::wstring multi = Fixture(L"dsp_multi.dll");
    Effect e(module, owner);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "chosen" : "chosen again, running");
        hv::DialogUser pick;
        pick.choice = multi;
        pick.ownProcess = 1;
        hv::MenuUser menu;
        menu.pick = 2 - round;
        hv::ClearFixtureEvents();
        hv::ScopedThread t = pick.Start();
        menu.Start();
        HV(e.ui.buttons.at(0)->listener, OnClick, e.ui.buttons.at(0)->id);
        t.join();
        menu.Join();
        ASSERT_TRUE(menu.found) << "no module menu";
        EXPECT_EQ(menu.entries, (std::vector<std::wstring>{L"Multi 1", L"Multi 2", L"Multi 3"}));
        EXPECT_EQ(menu.checked, (std::vector<bool>{false, false, round == 1}));
        EXPECT_EQ(e.Name(), round == 0 ? "Multi 3" : "Multi 2");
        // Nothing of the library ran here, not even to list it: a fixture in this process
        // reports each of its calls, its start-up code's too.
        EXPECT_TRUE(hv::FixtureEvents().empty()) << "the library ran in the host's process";
        EXPECT_FALSE(hv::IsLoaded(multi));
        Blocks b;
        EXPECT_EQ(b.Run(e.fx), round == 0 ? Heard::kOther : Heard::kInverted);  // halves, negates
        // The companions that listed the library are gone; the one that runs it is left.
        EXPECT_TRUE(AwaitCompanions(GetCurrentProcessId(), 1, kSlackMs));
    }
}

// ---- a stopped DSP restarted from Config's menu ----

const std::vector<std::wstring> kRestartEntries = {L"Restart", L"Restart in its own process"};

// The fault fixture, which without a test program to follow (in a companion) faults in its
// eleventh block; here it faults where the test arranges. A copy of its own for each test:
// a library that faulted here stays mapped for the rest of the process.
std::wstring FaultFixtureCopy(const wchar_t* name) {
    const std::wstring dsp = gRoot + name;
    EXPECT_TRUE(CopyFileW(Fixture(L"dsp_fault_sample.dll").c_str(), dsp.c_str(), FALSE));
    return dsp;
}
constexpr int kFaultFixture = 14;  // its id

// Here, the fault fixture negates its audio and faults in its third block.
void NegateThenFaultInTheThirdBlock() {
    hv::ResetFixtureControl();
    hv::Control().transform[kFaultFixture & 7] = kNegate;
    hv::ArrangeFault(kFaultSamples, kNullWrite, kFaultFixture, 2);
}

// Each restart of the user's: a menu with both entries, the second checked when the DSP ran
// in its own process, answered with `pick`.
void RestartFromConfig(Effect& e, int pick, bool ranThere) {
    SCOPED_TRACE(pick < 0 ? "dismissed" : hv::Utf8(kRestartEntries.at(pick).c_str()));
    hv::MenuUser menu;
    menu.pick = pick;
    menu.Answer([&] { e.ClickConfig(); });
    ASSERT_TRUE(menu.found) << "Config showed no menu for a stopped DSP";
    EXPECT_EQ(menu.entries, kRestartEntries);
    EXPECT_EQ(menu.checked, (std::vector<bool>{false, ranThere}));
}

TEST_F(InHostWindow, ADspThatFaultedHereRestartsFromConfigHereOrInItsOwnProcess) {
    const std::wstring dsp = FaultFixtureCopy(L"restart_fault.dll");
    NegateThenFaultInTheThirdBlock();
    const char* const stopped = "Fault: stopped after a fault";
    Blocks b;
    {
        Effect e(module, owner);
        e.Restore(RecordOf(hv::ChunkFor(dsp)));
        auto faultsInItsThirdBlock = [&] {
            EXPECT_EQ(b.Run(e.fx), Heard::kInverted);
            EXPECT_EQ(b.Run(e.fx), Heard::kInverted);
            EXPECT_EQ(b.Run(e.fx), Heard::kPassedThrough);
            EXPECT_EQ(e.Name(), stopped);
            EXPECT_EQ(e.Label(), stopped);
        };
        faultsInItsThirdBlock();
        const Record before = e.Saved();

        // Dismissed: still stopped, nothing loaded, nothing told.
        hv::ClearFixtureEvents();
        RestartFromConfig(e, -1, false);
        EXPECT_EQ(e.Name(), stopped);
        EXPECT_EQ(e.Label(), stopped);
        EXPECT_EQ(b.Run(e.fx), Heard::kPassedThrough);
        EXPECT_TRUE(hv::FixtureEvents().empty());
        EXPECT_EQ(e.ui.notifications, 0);
        EXPECT_EQ(e.Saved(), before);

        // Restarted as it ran: here, from a new private copy (the original stays mapped), with
        // the same record; it faults again in its third block.
        RestartFromConfig(e, 0, false);
        EXPECT_EQ(e.Name(), "Fault");
        EXPECT_EQ(e.Label(), "Fault");
        EXPECT_EQ(e.ui.notifications, 1);
        const std::vector<FixtureEvent> inits = hv::FixtureEventsOf(kEvInitialise);
        ASSERT_EQ(inits.size(), 1u);
        EXPECT_NE(inits[0].self, GetModuleHandleW(dsp.c_str())) << "not a new instance";
        EXPECT_EQ(e.Saved(), before);
        faultsInItsThirdBlock();

        // Restarted in its own process: nothing of it runs here, the record gains the
        // own-process block and is otherwise the same. There it passes its audio through the
        // 16-bit round trip, and faults in its eleventh block.
        hv::ClearFixtureEvents();
        RestartFromConfig(e, 1, false);
        EXPECT_EQ(e.Name(), "Fault");
        EXPECT_EQ(e.Label(), "Fault");
        EXPECT_EQ(e.ui.notifications, 2);
        EXPECT_TRUE(hv::FixtureEvents().empty()) << "it runs in the host's process";
        EXPECT_EQ(OwnCompanions().size(), 1u);
        const Record there = e.Saved();
        EXPECT_TRUE(HasOwnProcessBlock(there));
        const size_t at = OwnProcessPlace(there);
        EXPECT_TRUE(std::equal(there.begin(), there.begin() + at, before.begin()));
        EXPECT_EQ(std::count(before.begin() + at, before.end(), 0), before.end() - before.begin() - long(at));
        for (int i = 0; i < 10; ++i) ASSERT_EQ(b.Run(e.fx), Heard::kOther) << "block " << i;
        EXPECT_EQ(b.Run(e.fx), Heard::kPassedThrough);
        EXPECT_EQ(e.Name(), stopped);
        EXPECT_EQ(e.Saved(), there);
        // Its menu now checks the own-process entry.
        RestartFromConfig(e, -1, true);
        EXPECT_EQ(e.Name(), stopped);
    }
    hv::ResetFixtureControl();
    EXPECT_TRUE(AwaitCompanions(GetCurrentProcessId(), 0, kSlackMs)) << "a companion was left";
}

TEST_F(InHostWindow, ADspThatHungInItsOwnProcessRestartsThereAndPlaysUntilItsDeedAgain) {
    const std::wstring dsp = hv::BesideExe(L"dsp_deed_hang_sample.dll");
    Blocks b;
    {
        Effect e(module, owner);
        e.Restore(RecordOf(hv::ChunkFor(dsp, 0, true)));
        const Record before = e.Saved();
        // Twice restarted, once by each entry: both run it in a process of its own again.
        for (int pick : {-1, 0, 1}) {
            SCOPED_TRACE(pick);
            if (pick >= 0) {
                RestartFromConfig(e, pick, true);
                EXPECT_EQ(e.Name(), "Deed");
                EXPECT_EQ(e.Label(), "Deed");
                EXPECT_EQ(e.ui.notifications, pick + 1);
                EXPECT_EQ(e.Saved(), before);
            }
            ASSERT_EQ(OwnCompanions().size(), 1u);
            for (int i = 0; i < 20; ++i) ASSERT_EQ(b.Run(e.fx), Heard::kInverted) << "block " << i;
            const Stopwatch w;
            EXPECT_EQ(b.Run(e.fx), Heard::kPassedThrough);  // its deed: it hangs
            EXPECT_LE(w.ms(), kBlockMs + kSlackMs);
            EXPECT_EQ(e.Name(), "Deed: not responding");
            EXPECT_EQ(e.Label(), "Deed: not responding");
            EXPECT_TRUE(AwaitCompanions(GetCurrentProcessId(), 0, kSlackMs));
        }
    }
    EXPECT_TRUE(AwaitCompanions(GetCurrentProcessId(), 0, kSlackMs)) << "a companion was left";
}

// Suspends every thread of process `pid`: it lives on, and answers nothing.
void SuspendProcess(DWORD pid) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return;
    THREADENTRY32 t = {};
    t.dwSize = sizeof t;
    for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t)) {
        if (t.th32OwnerProcessID != pid) continue;
        if (HANDLE h = OpenThread(THREAD_SUSPEND_RESUME, FALSE, t.th32ThreadID)) {
            SuspendThread(h);
            CloseHandle(h);
        }
    }
    CloseHandle(snap);
}

TEST_F(InHostWindow, ACompanionThatStopsAnsweringConfigIsStoppedAndRestartsFromTheMenu) {
    // No block runs to find it: Config's own request, which misses its deadline, stops it.
    Effect e(module, owner);
    e.Restore(RecordOf(hv::ChunkFor(Fixture(L"dsp_multi.dll"), 1, true)));
    ASSERT_EQ(e.Name(), "Multi 2");
    ASSERT_EQ(OwnCompanions().size(), 1u);
    SuspendProcess(OwnCompanions()[0]);
    const Stopwatch w;
    e.ClickConfig();
    EXPECT_LE(w.ms(), kConfigureMs + kSlackMs);
    EXPECT_EQ(e.Name(), "Multi 2: not responding");
    EXPECT_EQ(e.Label(), "Multi 2: not responding");
    EXPECT_TRUE(AwaitCompanions(GetCurrentProcessId(), 0, kSlackMs)) << "it was not ended";
    Blocks b;
    EXPECT_EQ(b.Run(e.fx), Heard::kPassedThrough);
    RestartFromConfig(e, 0, true);
    EXPECT_EQ(e.Name(), "Multi 2");
    EXPECT_EQ(b.Run(e.fx), Heard::kInverted);
}

TEST_F(InHostWindow, AudioFlowsWhileTheRestartMenuIsOpenAndWaitsForTheRestartAsForBrowse) {
    // Blocks back to back on an audio thread while the DSP stops, the menu is open and the
    // restart loads: each is the DSP's or passes through, they go on while the menu is
    // open, and one waits at most for a whole load (the same bound as a replacement's).
    const struct {
        const char* name;
        bool ownProcess;
        std::wstring dsp;
    } cases[] = {
        {"here", false, FaultFixtureCopy(L"restart_audio.dll")},
        {"in its own process", true, hv::BesideExe(L"dsp_deed_hang_sample.dll")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NegateThenFaultInTheThirdBlock();
        Effect e(module, owner);
        e.Restore(RecordOf(hv::ChunkFor(c.dsp, 0, c.ownProcess)));
        BackToBack audio(e.fx);
        const Stopwatch w;
        while (w.ms() < kBlockMs + kSlackMs && e.Name().find(": ") == std::string::npos) Sleep(10);
        ASSERT_NE(e.Name().find(": "), std::string::npos) << "it never stopped";
        const long before = audio.inverted;
        hv::MenuUser menu;
        menu.pick = 0;
        bool flowed = false;
        menu.whileOpen = [&] { flowed = audio.AwaitBlocks(audio.blocks, 20, 10000); };
        menu.Answer([&] { e.ClickConfig(); });
        ASSERT_TRUE(menu.found);
        EXPECT_TRUE(flowed) << "no blocks while the menu was open";
        for (int i = 0; i < 10000 && audio.inverted == before; ++i) Sleep(1);
        EXPECT_GT(audio.inverted, before) << "the restarted DSP was not heard";
        audio.Finish();
        printf("%s: %ld blocks, the longest %lu ms\n", c.name, audio.blocks.load(),
               audio.longest.load());
        EXPECT_EQ(audio.wrong, 0);
        EXPECT_LE(audio.longest, kStartMs + kLoadMs + kInitMs + kSlackMs);
    }
    hv::ResetFixtureControl();
    EXPECT_TRUE(AwaitCompanions(GetCurrentProcessId(), 0, kSlackMs)) << "a companion was left";
}

// ---- a host that ends without closing its effects ----

std::wstring GoEventName(DWORD pid) {
    return L"Local\\QuillonOwnProcessTestGo-" + std::to_wstring(pid);
}

// Runs in a child process (below): two effects whose DSPs run in companions of their own;
// then, told to go, the process exits without closing them, or waits to be killed.
TEST(DISABLED_HostChild, HoldsTwoCompanions) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, GoEventName(GetCurrentProcessId()).c_str());
    ASSERT_NE(go, nullptr);
    hv::Module module;
    ASSERT_TRUE(module.Load());
    // Not owned: the process ends with them open.
    auto* first = new Effect(module);
    auto* second = new Effect(module);
    for (Effect* e : {first, second}) {
        e->Restore(RecordOf(hv::ChunkFor(hv::BesideExe(L"dsp_deed_hang_config.dll"), 0, true)));
        Blocks b;
        ASSERT_EQ(b.Run(e->fx), Heard::kInverted);
    }
    printf("ready\n");
    if (WaitForSingleObject(go, kChildMs) == WAIT_OBJECT_0) ExitProcess(7);
}

TEST(HostEndTest, AHostThatDiesOrIsKilledLeavesNoCompanion) {
    const struct {
        const char* name;
        bool killed;
        bool inJob;  // of this program's, as a host started by a launcher may be
    } cases[] = {
        {"killed, in a job", true, true},
        {"killed, in no job", true, false},
        {"exits without closing its effects", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hv::HostProcess child(L"--gtest_also_run_disabled_tests "
                              L"--gtest_filter=DISABLED_HostChild.HoldsTwoCompanions",
                              gRoot + L"out\\host.out", gRoot + L"out\\host.err",
                              hv::BesideExe(L"test_ownprocess.exe"), c.inJob);
        ASSERT_TRUE(child.WaitForOutput("ready\n", kChildMs)) << child.Finish(0).out;
        const std::vector<DWORD> ids = CompanionsOf(child.id());
        ASSERT_EQ(ids.size(), 2u);
        std::vector<HANDLE> companions;
        for (DWORD id : ids) {
            if (HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id)) {
                companions.push_back(h);
            }
        }
        ASSERT_EQ(companions.size(), 2u);
        if (c.killed) {
            TerminateProcess(child.process(), 9);
        } else {
            HANDLE go = OpenEventW(EVENT_MODIFY_STATE, FALSE, GoEventName(child.id()).c_str());
            ASSERT_NE(go, nullptr);
            SetEvent(go);
            CloseHandle(go);
        }
        EXPECT_EQ(WaitForSingleObject(child.process(), kSlackMs), WAIT_OBJECT_0);
        const Stopwatch w;
        const DWORD gone = WaitForMultipleObjects(2, companions.data(), TRUE, kSlackMs);
        EXPECT_EQ(gone, WAIT_OBJECT_0) << "a companion outlived its host";
        printf("%s: the companions were gone %lu ms after the host\n", c.name, w.ms());
        for (HANDLE h : companions) {
            TerminateProcess(h, 99);  // nothing of this test is left running
            CloseHandle(h);
        }
        const hv::HostRun r = child.Finish(kSlackMs);
        EXPECT_EQ(r.exitCode, c.killed ? 9u : 7u) << r.out << r.err;
    }
}

}  // namespace
