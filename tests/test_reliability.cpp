// Reliability: the module held to a plug-in validator's bar. Audio against replacements on
// other threads, several live effects, hostile state chunks, misbehaving DSPs, host
// misuse, and create-to-release cycles that must leave nothing behind. Each area prints
// one summary line with its figures.
#include <gtest/gtest.h>
#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "abi/DialogUser.h"
#include "abi/FixtureLog.h"
#include "abi/HostedEffect.h"
#include "abi/HostFakes.h"
#include "abi/ScopedThread.h"
#include "hostview/Module.h"

namespace {

using hv::AudioEffect;

struct Figures {
    long long blocks = 0, replacements = 0, chunks = 0, faults = 0, cycles = 0, leaks = 0;
    long long effects = 0, misuse = 0;
};
Figures gFigures;

class SummaryPrinter : public testing::Environment {
public:
    void TearDown() override {
        printf(
            "reliability: concurrency: %lld blocks processed, %lld replacements survived, "
            "%lld effects at once, each its own DSP and audio thread\n",
            gFigures.blocks, gFigures.replacements, gFigures.effects);
        printf("reliability: hostile state: %lld state chunks tried\n", gFigures.chunks);
        printf("reliability: misbehaving DSPs: %lld DSP faults survived\n", gFigures.faults);
        printf("reliability: host misuse: %lld misuse cases survived\n", gFigures.misuse);
        printf("reliability: leaks: %lld cycles run, %lld leaks found\n", gFigures.cycles,
               gFigures.leaks);
    }
};
const auto* const kPrinter = testing::AddGlobalTestEnvironment(new SummaryPrinter);

class ReliabilityTest : public hv::HostedEffect {
protected:
    void SetUp() override {
        HostedEffect::SetUp();
        hv::Control().transform[2] = kNegate;  // dsp_b negates, dsp_a passes through
        hv::ClearFixtureEvents();
    }
};

// ---- concurrency ----

// An audio thread: blocks of varying length, each checked to be one whole transform of its
// input (identity for dsp_a or no DSP, negation for dsp_b), never a mix. It runs until told
// to stop, and at most kMaxBlocks blocks or kMaxSeconds, whichever comes first; it keeps
// only counters, so a faster machine runs more blocks in the same memory.
struct AudioThread {
    static constexpr long long kMaxBlocks = 50000000;
    static constexpr DWORD kMaxSeconds = 240;

    AudioEffect* fx;
    std::atomic<bool> stop{false};
    std::atomic<long long> blocks{0}, mixed{0};
    hv::ScopedThread thread;  // stopped and joined however the test leaves, last member

    explicit AudioThread(AudioEffect* e) : fx(e) {
        thread = hv::ScopedThread([this] { Run(); }, &stop);
    }
    void Run() {
        const int lengths[] = {1, 17, 64, 256, 511, 1024, 0, 333};
        std::vector<float> l(1024), r(1024), ol(1024), orr(1024);
        for (int i = 0; i < 1024; ++i) {
            // Exact in 16 bits and negatable: 1 .. 30001 steps of 1/32768, both signs.
            l[i] = ((i * 37) % 30000 + 1) * (i % 2 ? -1.0f : 1.0f) / 32768.0f;
            r[i] = ((i * 101) % 30000 + 1) * (i % 3 ? 1.0f : -1.0f) / 32768.0f;
        }
        float* in[2] = {l.data(), r.data()};
        float* out[2] = {ol.data(), orr.data()};
        const DWORD start = GetTickCount();
        for (long long n = 0; !stop && n < kMaxBlocks; ++n) {
            if (n % 4096 == 0 && GetTickCount() - start > kMaxSeconds * 1000) break;
            const int frames = lengths[n % 8];
            HV(fx, Process, in, out, frames);
            bool same = true, negated = true;
            for (int i = 0; i < frames; ++i) {
                same = same && ol[i] == l[i] && orr[i] == r[i];
                negated = negated && ol[i] == -l[i] && orr[i] == -r[i];
            }
            if (frames > 0 && !same && !negated) ++mixed;
            ++blocks;
        }
    }
    // Waits (at most `ms`) until `count` more blocks have run, so that each DSP sees audio
    // on a slow machine without a fixed sleep that assumes its speed; whether they did.
    bool AwaitBlocks(long long count, DWORD ms = 2000) {
        const long long target = blocks + count;
        const DWORD start = GetTickCount();
        while (blocks < target && !stop && GetTickCount() - start < ms) Sleep(1);
        return blocks >= target;
    }
    // Replacements race blocks only once the thread runs them: waits for its first (on a
    // busy machine a new thread may wait long for a processor).
    void AwaitStart() {
        ASSERT_TRUE(AwaitBlocks(1, 60000)) << "starved: the audio thread ran no block in 60 s";
    }
    void Stop() {
        stop = true;
        thread.join();
        gFigures.blocks += blocks;
    }
};

// Watches every fixture event as it is recorded: every sample entry must run between its
// module's initialise and quit entries, and no replacement step of a library instance may
// begin while a block is inside that instance. Each effect runs an instance of its own, so
// steps and blocks are matched by the instance that recorded them. It keeps a window of the
// latest steps and blocks to compare, never the whole run, so its memory is fixed however
// many blocks the machine manages.
class OrderChecker {
public:
    OrderChecker() { hv::SetFixtureObserver(&Observe, this); }
    ~OrderChecker() { hv::SetFixtureObserver(nullptr, nullptr); }
    OrderChecker(const OrderChecker&) = delete;
    OrderChecker& operator=(const OrderChecker&) = delete;

    // Reports what was found; call once the audio threads have stopped.
    void Expect() {
        hv::SetFixtureObserver(nullptr, nullptr);
        for (const std::string& m : messages_) ADD_FAILURE() << m;
        EXPECT_EQ(outside_, 0) << "sample entries outside initialise..quit";
        EXPECT_EQ(overlaps_, 0) << "replacement steps that began inside a block";
        EXPECT_GT(blocksSeen_, 0);
    }

private:
    // Steps come from the threads that replace DSPs; every step of a run fits the window.
    static constexpr size_t kStepWindow = 16384;
    // Blocks recorded before a step whose entry they could overlap are among the latest.
    static constexpr size_t kBlockWindow = 16384;

    struct Span {
        HINSTANCE self = nullptr;
        LONGLONG when = 0, done = 0;
    };

    static void Observe(const FixtureEvent& e, void* context) {
        static_cast<OrderChecker*>(context)->OnEvent(e);
    }
    void Note(const std::string& m) {
        if (messages_.size() < 5) messages_.push_back(m);
    }
    void OnEvent(const FixtureEvent& e) {
        switch (e.kind) {
            case kEvInitialise:
                live_[e.self] = true;
                AddStep(e);
                break;
            case kEvQuit:
                live_[e.self] = false;
                AddStep(e);
                break;
            case kEvSamples:
            case kEvSamples2: {
                ++blocksSeen_;
                if (!live_[e.self]) {
                    ++outside_;
                    Note("a sample entry of library " + std::to_string(e.library) +
                         " ran outside initialise..quit");
                }
                // A step of this instance recorded before this block ended, begun inside it.
                const auto& steps = steps_[e.self];
                auto it = steps.upper_bound(e.when);
                if (it != steps.end() && *it < e.done) Overlap();
                blocks_[blockNext_++ % kBlockWindow] = {e.self, e.when, e.done};
                break;
            }
            default:
                AddStep(e);
                break;
        }
    }
    void AddStep(const FixtureEvent& e) {
        // A block of this instance recorded before this step, still inside it when the step
        // began.
        const size_t n = std::min(blockNext_, kBlockWindow);
        for (size_t i = 0; i < n; ++i) {
            const Span& b = blocks_[i];
            if (b.self == e.self && b.when < e.when && e.when < b.done) Overlap();
        }
        stepOrder_.push_back({e.self, e.when, e.when});
        steps_[e.self].insert(e.when);
        if (stepOrder_.size() > kStepWindow) {
            auto& old = steps_[stepOrder_.front().self];
            old.erase(old.find(stepOrder_.front().when));
            stepOrder_.pop_front();
        }
    }
    void Overlap() {
        ++overlaps_;
        Note("a replacement step began while a block was inside the same DSP instance");
    }

    std::map<HINSTANCE, bool> live_;  // by instance: initialised and not yet quit
    std::deque<Span> stepOrder_;
    std::map<HINSTANCE, std::multiset<LONGLONG>> steps_;
    std::vector<Span> blocks_ = std::vector<Span>(kBlockWindow);
    size_t blockNext_ = 0;
    long long blocksSeen_ = 0, outside_ = 0, overlaps_ = 0;
    std::vector<std::string> messages_;
};

TEST_F(ReliabilityTest, ReplacementsWhileAudioRuns) {
    const std::wstring a = hv::BesideExe(L"dsp_a.dll"), b = hv::BesideExe(L"dsp_b.dll");
    HV(fx, SetBlockSize, 1024);
    OrderChecker order;
    AudioThread audio(fx);
    audio.AwaitStart();
    std::mt19937 rng(7);
    const int kReplacements = 400;
    for (int i = 0; i < kReplacements; ++i) {
        const int pick = rng() % 5;
        hv::Restore(fx, pick < 2 ? a : pick < 4 ? b : L"");
        if (i % 50 == 0) audio.AwaitBlocks(100);  // let some blocks through each DSP
    }
    gFigures.replacements += kReplacements;

    // A few replacements through the editor's Browse and the real file dialog.
    HWND owner = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                 nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(owner, nullptr);
    ui.windowHandle = owner;
    ui.ForgetControls();
    HV(fx, CreateEditor, reinterpret_cast<void*>(owner));
    for (int i = 0; i < 6; ++i) {
        hv::DialogUser user;
        user.choice = i % 2 ? a : b;
        hv::ScopedThread t = user.Start();
        HV(ui.buttons[0]->listener, OnClick, ui.buttons[0]->id);
        t.join();
        EXPECT_TRUE(user.found);
        EXPECT_EQ(StatePath(fx), user.choice);
        ++gFigures.replacements;
    }
    HV(fx, DestroyEditor);
    DestroyWindow(owner);
    ui.watch.ReleaseAll();

    // Enough blocks ran beside the replacements to have met them.
    const long long ran = audio.blocks;
    audio.Stop();
    EXPECT_GT(ran, 1000) << "starved: the audio thread ran too few blocks beside the replacements";
    EXPECT_EQ(audio.mixed, 0) << "blocks mixing two transforms";
    order.Expect();
}

TEST_F(ReliabilityTest, SeveralLiveEffectsEachRunTheirOwnDsp) {
    const std::wstring a = hv::BesideExe(L"dsp_a.dll"), b = hv::BesideExe(L"dsp_b.dll");
    for (int count : {2, 3, 4}) {
        SCOPED_TRACE(count);
        std::vector<AudioEffect*> effects = {fx};
        for (int i = 1; i < count; ++i) effects.push_back(NewEffect());
        OrderChecker order;
        std::vector<std::unique_ptr<AudioThread>> threads;
        for (AudioEffect* e : effects) threads.emplace_back(new AudioThread(e));
        for (auto& t : threads) t->AwaitStart();
        if (HasFatalFailure()) return;
        // The same library in several effects at once, and each effect's choice its own.
        std::vector<std::wstring> chosen(count);
        for (int i = 0; i < 60; ++i) {
            const std::wstring& pick = i % 3 == 0 ? a : i % 3 == 1 ? b : std::wstring();
            hv::Restore(effects[i % count], pick);
            chosen[i % count] = pick;
            if (i % 10 == 0) threads[i % count]->AwaitBlocks(50);
            ++gFigures.replacements;
        }
        for (int i = 0; i < count; ++i) EXPECT_EQ(StatePath(effects[i]), chosen[i]) << i;
        // One effect goes away while the others keep processing.
        threads.back()->Stop();
        AudioEffect* last = effects.back();
        HV(last, Close);
        EXPECT_EQ(HV(last, Release), 0);
        threads.pop_back();
        effects.pop_back();
        for (int i = 0; i < 30; ++i) hv::Restore(effects[0], i % 2 ? a : b);
        gFigures.replacements += 30;
        for (auto& t : threads) {
            t->Stop();
            EXPECT_EQ(t->mixed, 0);
        }
        for (size_t i = 1; i < effects.size(); ++i) Finish(effects[i]);
        gFigures.effects = std::max<long long>(gFigures.effects, count);
        order.Expect();
        hv::ClearFixtureEvents();
        HV(fx, Close);
    }
}

// ---- hostile state ----

std::set<std::wstring> LoadedModules() {
    std::set<std::wstring> names;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    MODULEENTRY32W me = {};
    me.dwSize = sizeof me;
    for (BOOL ok = Module32FirstW(snap, &me); ok; ok = Module32NextW(snap, &me)) {
        std::wstring path = me.szExePath;
        std::transform(path.begin(), path.end(), path.begin(), ::towlower);
        names.insert(path);
    }
    CloseHandle(snap);
    return names;
}

std::wstring Lower(std::wstring s) {
    std::transform(s.begin(), s.end(), s.begin(), ::towlower);
    return s;
}

// A 64-bit DLL: one from the system when there is one, and always a copy of a fixture
// marked as x64 in its headers.
std::vector<std::wstring> SixtyFourBitLibraries() {
    std::vector<std::wstring> out;
    const std::wstring fake = hv::BesideExe(L"dsp_x64_header.dll");
    CopyFileW(hv::BesideExe(L"dsp_a.dll").c_str(), fake.c_str(), FALSE);
    HANDLE f = CreateFileW(fake.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    std::vector<uint8_t> bytes(GetFileSize(f, nullptr));
    DWORD n = 0;
    ReadFile(f, bytes.data(), DWORD(bytes.size()), &n, nullptr);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(bytes.data());
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS32*>(bytes.data() + dos->e_lfanew);
    nt->FileHeader.Machine = IMAGE_FILE_MACHINE_AMD64;
    nt->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    SetFilePointer(f, 0, nullptr, FILE_BEGIN);
    WriteFile(f, bytes.data(), DWORD(bytes.size()), &n, nullptr);
    CloseHandle(f);
    out.push_back(fake);
    const wchar_t* system64 = L"Z:\\usr\\x86_64-w64-mingw32\\lib\\zlib1.dll";
    if (GetFileAttributesW(system64) != INVALID_FILE_ATTRIBUTES) out.push_back(system64);
    return out;
}

TEST_F(ReliabilityTest, HostileStateChunks) {
    const std::wstring a = hv::BesideExe(L"dsp_a.dll");
    const std::set<std::wstring> baseline = LoadedModules();
    long long tried = 0;
    // Tries one chunk; `named` is the library it names (empty if none), `loads` whether
    // that library is a DSP the module can run.
    auto attempt = [&](const void* data, int32_t size, const std::wstring& named, bool loads) {
        HV(fx, SetState, data, size);
        ++tried;
        const std::wstring state = StatePath(fx);
        const bool taken = size == 1040 && loads;
        EXPECT_EQ(state, taken ? named : L"") << hv::Utf8(named.c_str()) << " size " << size;
        EXPECT_EQ(Name(fx), taken ? "Fixture A" : "Quillon");
        // Nothing loaded beyond what the chunk named, and nothing kept after a failure.
        std::set<std::wstring> now = LoadedModules();
        for (const std::wstring& m : now) {
            if (baseline.count(m)) continue;
            EXPECT_TRUE(taken && m == Lower(named)) << "loaded " << hv::Utf8(m.c_str());
        }
        EXPECT_EQ(now.size(), baseline.size() + (taken ? 1 : 0));
    };

    // Every count around 1040, with a loadable path.
    const hv::Chunk good = hv::ChunkFor(a);
    // A wrong count changes nothing, so start each from no DSP.
    for (int32_t size = 1000; size <= 1080; ++size) {
        hv::Restore(fx, L"");
        attempt(&good, size, a, true);
    }
    for (int32_t size : {0, -1, -1040, INT_MIN, INT_MAX, 2080, 520}) {
        hv::Restore(fx, L"");
        attempt(&good, size, a, true);
    }

    // Paths that name no DSP this module can run.
    std::vector<std::wstring> bad = {
        hv::BesideExe(L"missing.dll"),
        hv::BesideExe(L""),
        hv::BesideExe(L"not_a_library.dll"),
        hv::BesideExe(L"dsp_dllmain_fails.dll"),
        hv::BesideExe(L"dsp_no_export.dll"),
        hv::BesideExe(L"dsp_null_header.dll"),
        hv::BesideExe(L"dsp_null_module.dll"),
        L"C:\\",
        L"\\\\?\\Z:\\nowhere\\x.dll",
        L"..\\..\\..\\..\\..\\..\\..\\..\\x.dll",
        L"CON",
        L"NUL",
    };
    for (const std::wstring& p : SixtyFourBitLibraries()) bad.push_back(p);
    std::wstring longest = hv::BesideExe(L"");
    longest += std::wstring(519 - longest.size(), L'q');
    bad.push_back(longest);
    for (int round = 0; round < 20; ++round) {
        for (const std::wstring& p : bad) {
            const hv::Chunk c = hv::ChunkFor(p);
            attempt(&c, 1040, p, false);
        }
        attempt(&good, 1040, a, true);
    }

    // No terminator anywhere: refused, so the DSP stays as it was.
    hv::Chunk full;
    for (wchar_t& u : full.units) u = L'd';
    HV(fx, SetState, static_cast<const void*>(&full), 1040);
    ++tried;
    EXPECT_EQ(StatePath(fx), a);

    // Random bytes, with and without a terminator somewhere; a path after junk units.
    std::mt19937 rng(1234);
    for (int i = 0; i < 3000; ++i) {
        hv::Chunk c;
        uint8_t* bytes = reinterpret_cast<uint8_t*>(c.units);
        for (int k = 0; k < 1040; ++k) bytes[k] = uint8_t(rng());
        for (wchar_t& u : c.units) {
            if (u == 0) u = 1;  // no accidental terminators
        }
        if (i % 2) c.units[rng() % 520] = 0;
        // Random text never names a library beside this program.
        HV(fx, SetState, static_cast<const void*>(&c), 1040);
        ++tried;
        const std::wstring state = StatePath(fx);
        EXPECT_TRUE(state.empty() || state == a) << "after random chunk " << i;
        if (i % 500 == 0) attempt(&good, 1040, a, true);
    }
    EXPECT_EQ(LoadedModules().size(), baseline.size() + (StatePath(fx).empty() ? 0 : 1));
    gFigures.chunks += tried;
}

// ---- misbehaving DSPs ----

struct Misbehaviour {
    const char* name;
    const wchar_t* file;
    void (*arrange)(FixtureControl&);
    bool loads;
};

std::string gLongDescription(100000, 'w');

void NoDescription(FixtureControl& c) {
    c.useDescription = 1;
    c.description = nullptr;
}
void BadUtf8(FixtureControl& c) {
    c.useDescription = 1;
    c.description = "\xff\xfe\xc3(\xe2\x82";
}
void LongDescription(FixtureControl& c) {
    c.useDescription = 1;
    c.description = gLongDescription.c_str();
}
void InitFails(FixtureControl& c) {
    c.initResult = -1;
}
void NonsenseResult(FixtureControl& c) {
    c.samplesResult = INT_MIN;
}
void SpoilsFloatState(FixtureControl& c) {
    c.spoilFloatState = 1;
}
void WritesTwice(FixtureControl& c) {
    c.writeDouble = 1;
    c.readFixed = 576;
}
void Nothing(FixtureControl&) {}

TEST_F(ReliabilityTest, MisbehavingDspsLeaveTheHostStanding) {
    const Misbehaviour cases[] = {
        {"null header", L"dsp_null_header.dll", Nothing, false},
        {"null module", L"dsp_null_module.dll", Nothing, false},
        {"DllMain fails", L"dsp_dllmain_fails.dll", Nothing, false},
        {"null description", L"dsp_a.dll", NoDescription, true},
        {"invalid UTF-8 description", L"dsp_a.dll", BadUtf8, true},
        {"100000-byte description", L"dsp_a.dll", LongDescription, true},
        {"initialise fails", L"dsp_a.dll", InitFails, true},
        {"sample entry answers nonsense", L"dsp_a.dll", NonsenseResult, true},
        {"sample entry spoils the float state", L"dsp_a.dll", SpoilsFloatState, true},
        {"sample entry writes twice the frames", L"dsp_a.dll", WritesTwice, true},
    };
    for (const Misbehaviour& c : cases) {
        SCOPED_TRACE(c.name);
        hv::ResetFixtureControl();
        c.arrange(hv::Control());
        hv::Restore(fx, hv::BesideExe(c.file));
        EXPECT_EQ(!StatePath(fx).empty(), c.loads);
        // Name, editor, audio and config all survive.
        const std::string name = Name(fx);
        if (!c.loads) {
            EXPECT_EQ(name, "Quillon");
        }
        if (c.arrange == LongDescription) {
            EXPECT_EQ(name.size(), gLongDescription.size());
        }
        ui.ForgetControls();
        HV(fx, CreateEditor, reinterpret_cast<void*>(0x10));
        std::vector<float> l(700, 0.25f), r(700, -0.5f);
        float* io[2] = {l.data(), r.data()};
        for (int frames : {700, 1, 0, 64}) {
            std::fill(l.begin(), l.end(), 0.25f);
            std::fill(r.begin(), r.end(), -0.5f);
            HV(fx, Process, io, io, frames);
            for (int i = 0; i < frames; ++i) {
                if (c.arrange == NonsenseResult) {
                    // A negative count means no frames returned: silence, never stale audio.
                    ASSERT_EQ(l[i], 0.0f);
                    ASSERT_EQ(r[i], 0.0f);
                } else if (c.arrange == WritesTwice) {
                    // The surplus is played in later blocks: whatever it is, it is in range.
                    ASSERT_TRUE(l[i] >= -1.0f && l[i] < 1.0f && r[i] >= -1.0f && r[i] < 1.0f);
                } else {
                    ASSERT_EQ(l[i], 0.25f);
                    ASSERT_EQ(r[i], -0.5f);
                }
            }
        }
        HV(ui.buttons[1]->listener, OnClick, ui.buttons[1]->id);  // Config
        HV(fx, DestroyEditor);
        ui.watch.ReleaseAll();
        ++gFigures.faults;
    }
}

struct Reentry {
    AudioEffect* fx;
    std::wstring library;
    int calls = 0;
    bool mappedAfterRestore = false;
};

void __cdecl ReenterFromConfigure(void* context) {
    Reentry* r = static_cast<Reentry*>(context);
    ++r->calls;
    // From inside its own dialog's loop: the host reads the name, processes a block, and
    // restores a project without this DSP, which frees its library.
    hv::String* s = nullptr;
    HV(r->fx, GetName, &s);
    HV(s, Release);
    std::vector<float> l(32), rr(32);
    float* io[2] = {l.data(), rr.data()};
    HV(r->fx, Process, io, io, 32);
    hv::Restore(r->fx, L"");
    // The configure entry is still running: its code must still be there to return to.
    r->mappedAfterRestore = hv::IsLoaded(r->library);
}

TEST_F(ReliabilityTest, AConfigureEntryThatReentersTheModule) {
    const std::wstring a = hv::BesideExe(L"dsp_a.dll");
    Reentry re{fx, a};
    hv::Control().onConfigure = ReenterFromConfigure;
    hv::Control().onConfigureContext = &re;
    hv::Restore(fx, a);
    ui.ForgetControls();
    HV(fx, CreateEditor, reinterpret_cast<void*>(0x10));
    HV(ui.buttons[1]->listener, OnClick, ui.buttons[1]->id);
    EXPECT_EQ(re.calls, 1);
    EXPECT_TRUE(re.mappedAfterRestore) << "the DSP's library was freed under its configure entry";
    EXPECT_EQ(StatePath(fx), L"");
    EXPECT_FALSE(hv::IsLoaded(a)) << "the library stays pinned after its configure returned";
    HV(fx, DestroyEditor);
    ui.watch.ReleaseAll();
    ++gFigures.faults;
}

// ---- host misuse ----

TEST_F(ReliabilityTest, HostMisuse) {
    const std::wstring a = hv::BesideExe(L"dsp_a.dll");
    std::vector<float> l(64, 0.5f), r(64, 0.5f);
    float* io[2] = {l.data(), r.data()};
    int32_t w, h;
    void* state;
    // Before Init: everything but Init itself.
    AudioEffect* bare = module.NewEffect();
    HV(bare, Process, io, io, 64);
    HV(bare, CreateEditor, nullptr);
    HV(bare, DestroyEditor);
    HV(bare, GetEditorSize, &w, &h);
    hv::Restore(bare, a);
    EXPECT_EQ(StatePath(bare), a);
    HV(bare, Process, io, io, 64);
    EXPECT_EQ(Name(bare), "Fixture A");
    HV(bare, Close);
    HV(bare, Close);
    EXPECT_EQ(HV(bare, Release), 0);
    gFigures.misuse += 10;

    // After Close, and twice in a row.
    hv::Restore(fx, a);
    HV(fx, Close);
    HV(fx, Process, io, io, 64);
    HV(fx, Process, io, io, 64);
    EXPECT_EQ(HV(fx, GetState, &state), 1040);
    hv::Restore(fx, a);
    hv::Restore(fx, a);
    HV(fx, CreateEditor, reinterpret_cast<void*>(0x10));
    HV(fx, CreateEditor, reinterpret_cast<void*>(0x10));
    HV(fx, DestroyEditor);
    HV(fx, DestroyEditor);
    EXPECT_EQ(HV(fx, Init, 0, 9980, static_cast<hv::PluginHost*>(&host)), 1);
    EXPECT_EQ(HV(fx, Init, 0, 9980, static_cast<hv::PluginHost*>(&host)), 1);
    gFigures.misuse += 10;

    // Huge and negative block sizes, then ordinary blocks.
    for (int32_t size : {INT_MAX, 0x40000000, 0x20000000, 0x10000000, -1, INT_MIN, 0, 512}) {
        HV(fx, SetBlockSize, size);
        std::fill(l.begin(), l.end(), 0.5f);
        HV(fx, Process, io, io, 64);
        EXPECT_EQ(l[0], 0.5f) << size;
        ++gFigures.misuse;
    }
    for (int32_t frames : {0, -1, INT_MIN}) HV(fx, Process, io, io, frames);

    // References taken and given back through the string interface of a name.
    hv::String* name = nullptr;
    HV(fx, GetName, &name);
    EXPECT_EQ(HV(name, AddRef), 2);
    EXPECT_EQ(HV(name, Release), 1);
    EXPECT_EQ(HV(name, Release), 0);
    // And an extra reference on the effect, given back before the fixture's last one.
    EXPECT_EQ(HV(fx, AddRef), 2);
    EXPECT_EQ(HV(fx, Release), 1);
    gFigures.misuse += 5;
}

// ---- leaks ----

struct Counters {
    DWORD handles = 0;
    SIZE_T privateBytes = 0;
    size_t modules = 0;
};

// The process's own counters. Wine answers GetProcessHandleCount and the private-usage
// figure with 0, so both are measured directly: every handle value the process can
// query, and every committed private page.
Counters Measure() {
    Counters c;
    for (uintptr_t h = 4; h < 0x10000; h += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags)) ++c.handles;
    }
    MEMORY_BASIC_INFORMATION mbi;
    for (const char* p = nullptr; VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi;) {
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) c.privateBytes += mbi.RegionSize;
        const char* next = static_cast<const char*>(mbi.BaseAddress) + mbi.RegionSize;
        if (next <= p) break;
        p = next;
    }
    c.modules = LoadedModules().size();
    return c;
}

TEST_F(ReliabilityTest, CyclesLeaveNothingBehind) {
    Finish(fx);
    fx = nullptr;
    const std::wstring a = hv::BesideExe(L"dsp_a.dll");
    std::vector<float> l(512, 0.1f), r(512, -0.1f);
    float* io[2] = {l.data(), r.data()};
    auto cycle = [&] {
        hv::CallLog cycleLog;
        hv::FakeHostUI cycleUI(&cycleLog);
        hv::FakeHost cycleHost(&cycleLog, &cycleUI);
        AudioEffect* e = module.NewEffect();
        HV(e, Init, 0, 9980, static_cast<hv::PluginHost*>(&cycleHost));
        HV(e, SetSampleRate, 48000.0f);
        HV(e, SetBlockSize, 512);
        hv::Restore(e, a);
        for (int i = 0; i < 4; ++i) HV(e, Process, io, io, 512);
        HV(e, CreateEditor, reinterpret_cast<void*>(0x10));
        hv::String* s = nullptr;
        HV(e, GetName, &s);
        HV(s, Release);
        HV(e, DestroyEditor);
        cycleUI.watch.ReleaseAll();
        HV(e, Close);
        HV(e, Release);
        if (cycleHost.refs != 1 || cycleUI.refs != 1) ++gFigures.leaks;
        for (auto* b : cycleUI.buttons) gFigures.leaks += b->refs != 0;
        for (auto* lb : cycleUI.labels) gFigures.leaks += lb->refs != 0;
        hv::ClearFixtureEvents();
    };
    for (int i = 0; i < 20; ++i) cycle();  // warm up the heaps and the loader's caches
    const Counters before = Measure();
    const int kCycles = 400;
    for (int i = 0; i < kCycles; ++i) cycle();
    const Counters after = Measure();
    gFigures.cycles += kCycles + 20;
    EXPECT_GT(before.handles, 0u);
    EXPECT_GT(before.privateBytes, 0u);
    EXPECT_EQ(after.modules, before.modules);
    EXPECT_LE(after.handles, before.handles + 2);
    // Heaps keep some slack; a leak of even a state buffer a cycle would show here.
    EXPECT_LT(after.privateBytes, before.privateBytes + 256 * 1024)
        << before.privateBytes << " -> " << after.privateBytes;
    gFigures.leaks += (after.modules != before.modules) + (after.handles > before.handles + 2) +
                      (after.privateBytes >= before.privateBytes + 256 * 1024);
    EXPECT_EQ(gFigures.leaks, 0);
    printf("leak check: handles %lu -> %lu, private bytes %lu -> %lu, modules %u -> %u\n",
           before.handles, after.handles, static_cast<unsigned long>(before.privateBytes),
           static_cast<unsigned long>(after.privateBytes), unsigned(before.modules),
           unsigned(after.modules));
}

}  // namespace
