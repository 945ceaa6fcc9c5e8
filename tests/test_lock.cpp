// The effect's lock between blocks and replacements: its protocol under stress (the
// module's gate linked in), and, through the real Quillon.ae, replacements while a DSP's
// sample entry updates a meter in a window of the replacing thread with SendMessage.
//
// A wait that does not answer sent messages deadlocks there: the replacing thread waits for
// the block, the block waits for the replacing thread. Those scenarios therefore run in a
// child process of this program, which is ended when it does not finish in time, so that a
// hang shows as a failure and never as a stuck run.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "abi/DialogUser.h"
#include "abi/FixtureLog.h"
#include "abi/HostedEffect.h"
#include "abi/HostFakes.h"
#include "abi/ScopedThread.h"
#include "base/SlotGate.h"
#include "hostview/Module.h"

namespace {

// ---- the protocol, under stress ----

// A plain store where the gate needs a locked read-modify-write: the block's word may still
// be in its core's store buffer when it reads the holder's, so both may go on.
struct PlainStoreEntry {
    static bool Take(std::atomic<DWORD>& block, DWORD self) {
        if (block.load(std::memory_order_relaxed) != 0) return false;
        block.store(self, std::memory_order_release);
        return true;
    }
};

struct StressFigures {
    long long blocks = 0, holds = 0;
    long long blockInHold = 0;  // a hold found a block inside
    long long holdsAtOnce = 0;  // two holders at once
    // Both sides ran: the audio thread passed the gate before the holds began, and each
    // side did its share of rounds before the time ran out. A run where one side could
    // not get going measured nothing.
    bool bothRan = false;
    DWORD ms = 0;  // how long it ran
    // Collide: rounds whose two sides met with neither giving its processor away, so that
    // both ran at once (an approximation: what a race needs).
    long long together = 0;
};

// Why a run measured nothing, for the failure message.
std::string Starved(const StressFigures& f) {
    return "starved: the two sides seldom ran at once in " + std::to_string(f.ms) + " ms (" +
           std::to_string(f.blocks) + " blocks, " + std::to_string(f.holds) +
           " holds); nothing was measured";
}

// Until `done` or `ms` have passed since `start`; whether it came.
template <class Done>
bool AwaitUntil(Done done, DWORD start, DWORD ms) {
    for (long long spin = 0; !done(); ++spin) {
        if (GetTickCount() - start > ms) return done();
        if (spin > 4096) Sleep(1);
        else SwitchToThread();
    }
    return true;
}

// One audio thread passes the gate block after block while `holders` threads hold it in
// turn, each looking for a block inside while it holds. The holds start once the audio
// thread has passed the gate, and the run ends when there have been `maxHolds` holds and
// `minBlocks` blocks, or after `maxMs`; it stops at the first overlap when `stopAtOverlap`.
template <class Gate>
StressFigures Stress(int holders, long long maxHolds, long long minBlocks, DWORD maxMs,
                     bool stopAtOverlap) {
    Gate gate;
    gate.Initialise();
    std::atomic<int> inBlock{0}, inHold{0};
    std::atomic<bool> stop{false};
    std::atomic<long long> blocks{0}, holds{0}, blockInHold{0}, holdsAtOnce{0};
    const DWORD start = GetTickCount();
    auto overlap = [&](std::atomic<long long>& count) {
        ++count;
        if (stopAtOverlap) stop = true;
    };
    auto enough = [&] { return holds >= maxHolds && blocks >= minBlocks; };
    {
        hv::ScopedThread audio(
            [&] {
                for (long long n = 0; !stop && n < 1000000000; ++n) {
                    const auto entry = gate.EnterBlock();
                    inBlock.fetch_add(1);
                    for (int i = 0; i < 8; ++i) _mm_pause();
                    inBlock.fetch_sub(1);
                    gate.LeaveBlock(entry);
                    ++blocks;
                }
            },
            &stop);
        std::vector<hv::ScopedThread> others;
        auto hold = [&] {
            while (!stop && !enough()) {
                const long long h = holds;
                if ((h & 255) == 0 && GetTickCount() - start > maxMs) break;
                // A holder that takes the gate again at once can keep a waiting block out
                // for as long as it likes on a busy machine; every 64 holds it lets one in.
                if ((h & 63) == 63) {
                    const long long b = blocks;
                    AwaitUntil([&] { return blocks != b || stop.load(); }, start, maxMs);
                }
                gate.Hold();
                if (inHold.fetch_add(1) != 0) overlap(holdsAtOnce);
                // Looked for at once and after a while: a block that got in as the hold
                // began is inside by then.
                if (inBlock.load() != 0) overlap(blockInHold);
                for (int i = 0; i < 32; ++i) _mm_pause();
                if (inBlock.load() != 0) overlap(blockInHold);
                inHold.fetch_sub(1);
                gate.Release();
                ++holds;
            }
        };
        // Holds measure something only once a block can meet them.
        if (AwaitUntil([&] { return blocks > 0; }, start, maxMs)) {
            for (int i = 1; i < holders; ++i) others.emplace_back(hold, &stop);
            hold();
            for (auto& t : others) t.join();
        }
        stop = true;
    }
    gate.Delete();
    StressFigures f;
    f.blocks = blocks;
    f.holds = holds;
    f.blockInHold = blockInHold;
    f.holdsAtOnce = holdsAtOnce;
    f.ms = GetTickCount() - start;
    f.bothRan = enough() || blockInHold > 0 || holdsAtOnce > 0;
    return f;
}

// One block and one hold at a time, started together: both threads meet at a line before
// each round, so that the block's entry and the hold's start fall within nanoseconds of each
// other, as often as the machine runs both threads at once. So both sides run the same
// rounds. Bounded by `rounds` and `maxMs`; stops at the first overlap when `stopAtOverlap`.
// Both ran when at least `minRounds` rounds were played (or an overlap was found).
template <class Gate>
StressFigures Collide(long long rounds, long long minRounds, DWORD maxMs, bool stopAtOverlap) {
    Gate gate;
    gate.Initialise();
    std::atomic<int> inBlock{0};
    std::atomic<bool> stop{false};
    std::atomic<long long> arrivals{0}, blocks{0}, holds{0}, blockInHold{0}, yields{0};
    long long together = 0;
    const DWORD start = GetTickCount();
    // Both threads at the line of `round`; false when the run is over. Neither waits for
    // the other past the run's time.
    auto meet = [&](long long round) {
        arrivals.fetch_add(1);
        for (long long spin = 0; arrivals.load() < 2 * (round + 1); ++spin) {
            if (stop) return false;
            // The other one may not be running. A thread that gives its processor away at
            // once seldom runs beside the other on a busy machine, so it spins a few
            // milliseconds first.
            if (spin > 65536) {
                ++yields;
                SwitchToThread();
                if ((spin & 1023) == 0 && GetTickCount() - start > maxMs) {
                    stop = true;
                    return false;
                }
            }
            _mm_pause();
        }
        return !stop;
    };
    {
        hv::ScopedThread audio(
            [&] {
                for (long long n = 0; n < rounds && meet(n); ++n) {
                    const auto entry = gate.EnterBlock();
                    inBlock.store(1);
                    for (int i = 0; i < 64; ++i) _mm_pause();
                    inBlock.store(0);
                    gate.LeaveBlock(entry);
                    ++blocks;
                }
            },
            &stop);
        for (long long n = 0; n < rounds; ++n) {
            const long long yielded = yields;
            if (!meet(n)) break;
            if (yields == yielded) ++together;
            if ((n & 255) == 0 && GetTickCount() - start > maxMs) break;
            for (long long i = 0; i < n % 4; ++i) _mm_pause();  // a little later each time
            gate.Hold();
            bool inside = inBlock.load() != 0;
            for (int i = 0; i < 16; ++i) _mm_pause();
            inside = inside || inBlock.load() != 0;
            gate.Release();
            ++holds;
            if (inside) {
                ++blockInHold;
                if (stopAtOverlap) break;
            }
        }
        stop = true;
    }
    gate.Delete();
    StressFigures f;
    f.blocks = blocks;
    f.holds = holds;
    f.blockInHold = blockInHold;
    f.ms = GetTickCount() - start;
    f.together = together;
    f.bothRan = blockInHold > 0 || std::min<long long>(f.blocks, f.holds) >= minRounds;
    return f;
}

TEST(GateProtocol, NoHoldEverSeesABlockInsideOrAnotherHolder) {
    {
        const StressFigures f = Collide<SlotGate>(5000, 4000, 20000, false);
        printf("gate: %lld holds started with a block\n", f.holds);
        EXPECT_EQ(f.blockInHold, 0) << "holds that found a block inside";
        EXPECT_TRUE(f.bothRan) << Starved(f);
    }
    for (int holders : {1, 2}) {
        SCOPED_TRACE(holders);
        const StressFigures f = Stress<SlotGate>(holders, 10000, 1000, 20000, false);
        printf("gate: %d holder(s): %lld holds, %lld blocks\n", holders, f.holds, f.blocks);
        EXPECT_EQ(f.blockInHold, 0) << "holds that found a block inside";
        EXPECT_EQ(f.holdsAtOnce, 0) << "holds at the same time";
        EXPECT_TRUE(f.bothRan) << Starved(f);
    }
}

// The stress above can tell: a gate whose block takes its word with a plain store lets a
// hold and a block in at once. It takes two processors running at once.
TEST(GateProtocol, APlainStoreInsteadOfTheLockedEntryIsCaught) {
    DWORD_PTR process = 0, system = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &process, &system);
    if (__builtin_popcount(static_cast<unsigned>(process)) < 2) GTEST_SKIP() << "one processor";
    const StressFigures f = Collide<BasicSlotGate<PlainStoreEntry>>(10000000, 0, 60000, true);
    printf("plain-store gate: caught after %lld holds started with a block\n", f.holds);
    // Where the two threads seldom ran at once (other programs busy on the same processors),
    // the run could not tell, and says so.
    constexpr long long kEnoughTogether = 100000;
    EXPECT_GT(f.blockInHold, 0) << "a broken gate went unnoticed over " << f.holds << " holds, "
                                << f.together << " of them with both threads running"
                                << (f.together < kEnoughTogether ? " (" + Starved(f) + ")" : "");
}

TEST(GateProtocol, AThreadReentersItsOwnHoldAndBlock) {
    SlotGate gate;
    ASSERT_TRUE(gate.Initialise());
    // Holds nest, and a block inside a hold of the same thread gets in.
    gate.Hold();
    gate.Hold();
    EXPECT_TRUE(gate.HeldHere());
    const auto inHold = gate.EnterBlock();
    EXPECT_EQ(inHold, SlotGate::Entry::kEntered);
    EXPECT_TRUE(gate.InBlock());
    gate.LeaveBlock(inHold);
    gate.Release();
    EXPECT_TRUE(gate.Held());
    gate.Release();
    EXPECT_FALSE(gate.Held());
    // A block nests, and a hold inside a block of the same thread gets in.
    const auto outer = gate.EnterBlock();
    EXPECT_EQ(outer, SlotGate::Entry::kEntered);
    const auto inner = gate.EnterBlock();
    EXPECT_EQ(inner, SlotGate::Entry::kNested);
    gate.LeaveBlock(inner);
    EXPECT_TRUE(gate.InBlock());
    gate.Hold();
    gate.Release();
    gate.LeaveBlock(outer);
    EXPECT_FALSE(gate.InBlock());
    // Another thread's block waits for a hold to end.
    std::atomic<bool> entered{false};
    gate.Hold();
    hv::ScopedThread other([&] {
        const auto e = gate.EnterBlock();
        entered = true;
        gate.LeaveBlock(e);
    });
    for (int i = 0; i < 50 && !entered; ++i) Sleep(1);
    EXPECT_FALSE(entered) << "a block got in while the gate was held";
    gate.Release();
    other.join();
    EXPECT_TRUE(entered);
    gate.Delete();
}

// ---- replacements against a DSP that sends to the replacing thread ----

constexpr int kFrames = 64;
constexpr DWORD kChildMs = 120000;  // a bound for a hang, not a speed check

// An audio thread: blocks back to back until stopped (at most a bounded number, or four
// minutes), counting them. Its block may wait for this thread to answer the DSP's update, so
// it is stopped with this thread answering until it has ended, however the test is left.
struct AudioThread {
    hv::AudioEffect* fx;
    std::atomic<bool> stop{false}, ended{false};
    std::atomic<long long> blocks{0};
    hv::ScopedThread thread;

    explicit AudioThread(hv::AudioEffect* e) : fx(e) {
        thread = hv::ScopedThread([this] { Run(); }, &stop);
    }
    ~AudioThread() { Stop(); }
    void Run() {
        std::vector<float> l(kFrames, 0.25f), r(kFrames, -0.5f), ol(kFrames), orr(kFrames);
        float* in[2] = {l.data(), r.data()};
        float* out[2] = {ol.data(), orr.data()};
        const DWORD start = GetTickCount();
        for (long long n = 0; !stop && n < 100000000; ++n) {
            if (n % 1024 == 0 && GetTickCount() - start > 240000) break;
            HV(fx, Process, in, out, kFrames);
            ++blocks;
        }
        ended = true;
    }
    void Stop() {
        stop = true;
        for (int i = 0; i < 30000 && !ended; ++i) {
            MSG msg;
            PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
            Sleep(1);
        }
        thread.join();
    }
};

// Waits until a block is inside the DSP's SendMessage to this thread (an update sent and not
// yet answered), which it answers only when it waits at the gate; the polling here answers
// nothing. Bounded.
bool AwaitBlockInsideDsp() {
    for (int i = 0; i < 20000; ++i) {
        if (hv::Control().meterSends != hv::Control().meterUpdates) return true;
        Sleep(1);
    }
    return false;
}

// Runs in a child process: see DeadlockFree below.
class MeterChild : public hv::HostedEffect {
protected:
    void SetUp() override {
        setvbuf(stdout, nullptr, _IONBF, 0);  // what it printed survives its ending
        hv::HostedEffect::SetUp();
    }
    const std::wstring meter = hv::BesideExe(L"dsp_meter.dll");

    void ExpectMeterHere() {
        EXPECT_EQ(hv::Control().meterThread, GetCurrentThreadId())
            << "the meter was not made on the replacing thread";
    }
};

TEST_F(MeterChild, DISABLED_SetStateWhileTheMeterIsUpdated) {
    hv::Restore(fx, meter);
    ExpectMeterHere();
    AudioThread audio(fx);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(AwaitBlockInsideDsp()) << i;
        hv::Restore(fx, i % 10 == 9 ? L"" : meter);
        if (i % 10 == 9) hv::Restore(fx, meter);
    }
    audio.Stop();
    EXPECT_EQ(StatePath(fx), meter);
    ExpectMeterHere();
    printf("child: 110 restores, %lld blocks, %ld meter updates\n", audio.blocks.load(),
           hv::Control().meterUpdates);
}

TEST_F(MeterChild, DISABLED_BrowseWhileTheMeterIsUpdated) {
    HWND owner = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                 nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(owner, nullptr);
    ui.windowHandle = owner;
    hv::Restore(fx, meter);
    AudioThread audio(fx);
    ui.ForgetControls();
    HV(fx, CreateEditor, reinterpret_cast<void*>(owner));
    const int kBrowses = 6;
    for (int i = 0; i < kBrowses; ++i) {
        hv::DialogUser user;
        user.choice = meter;
        hv::ScopedThread t = user.Start();
        ASSERT_TRUE(AwaitBlockInsideDsp()) << i;
        HV(ui.buttons[0]->listener, OnClick, ui.buttons[0]->id);
        t.join();
        ASSERT_TRUE(user.found) << i;
        ExpectMeterHere();
    }
    audio.Stop();
    EXPECT_EQ(Name(fx), "Meter");
    HV(fx, DestroyEditor);
    ui.watch.ReleaseAll();
    DestroyWindow(owner);
    printf("child: %d browses, %lld blocks, %ld meter updates\n", kBrowses, audio.blocks.load(),
           hv::Control().meterUpdates);
}

TEST_F(MeterChild, DISABLED_CloseWhileTheMeterIsUpdated) {
    AudioThread audio(fx);
    for (int i = 0; i < 100; ++i) {
        hv::Restore(fx, meter);
        ASSERT_TRUE(AwaitBlockInsideDsp()) << i;
        HV(fx, Close);
        EXPECT_EQ(StatePath(fx), L"");
    }
    audio.Stop();
    printf("child: 100 closes, %lld blocks, %ld meter updates\n", audio.blocks.load(),
           hv::Control().meterUpdates);
}

TEST_F(MeterChild, DISABLED_DestructionWhileTheMeterIsUpdated) {
    long long blocks = 0;
    for (int i = 0; i < 60; ++i) {
        hv::AudioEffect* e = NewEffect();
        hv::Restore(e, meter);
        AudioThread audio(e);
        ASSERT_TRUE(AwaitBlockInsideDsp()) << i;
        // That block is the last: it ends inside the destruction, which waits for it.
        audio.stop = true;
        HV(e, DestroyEditor);
        EXPECT_EQ(HV(e, Release), 0);
        audio.Stop();
        blocks += audio.blocks;
    }
    printf("child: 60 destructions, %lld blocks, %ld meter updates\n", blocks,
           hv::Control().meterUpdates);
}

// The host's own window, on the replacing thread: what it is sent and posted.
struct HostWindow {
    static constexpr UINT kPosted = WM_APP + 21;
    static LONG dispatched;
    static LRESULT CALLBACK Proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == kPosted) {
            ++dispatched;
            return 0;
        }
        return DefWindowProcW(w, msg, wp, lp);
    }
    HWND hwnd = nullptr;
    HostWindow() {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = Proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"QuillonTestHostWindow";
        RegisterClassW(&wc);
        hwnd = CreateWindowExW(0, wc.lpszClassName, L"host", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                               nullptr, nullptr, wc.hInstance, nullptr);
    }
    ~HostWindow() {
        if (hwnd) DestroyWindow(hwnd);
    }
};
LONG HostWindow::dispatched = 0;

TEST_F(MeterChild, DISABLED_PostedMessagesWaitForTheHostsOwnLoop) {
    HostWindow host;
    ASSERT_NE(host.hwnd, nullptr);
    hv::Restore(fx, meter);
    AudioThread audio(fx);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(AwaitBlockInsideDsp()) << i;
        ASSERT_TRUE(PostMessageW(host.hwnd, HostWindow::kPosted, i, 0));
        const LONG updates = hv::Control().meterUpdates;
        hv::Restore(fx, meter);
        EXPECT_GT(hv::Control().meterUpdates, updates) << "the wait answered no update";
        EXPECT_EQ(HostWindow::dispatched, 0) << "a posted message was dispatched in the wait";
        // Still queued, for the host's own loop.
        MSG msg;
        ASSERT_TRUE(
            PeekMessageW(&msg, host.hwnd, HostWindow::kPosted, HostWindow::kPosted, PM_REMOVE));
        EXPECT_EQ(msg.wParam, static_cast<WPARAM>(i));
        DispatchMessageW(&msg);
        EXPECT_EQ(HostWindow::dispatched, 1);
        HostWindow::dispatched = 0;
    }
    audio.Stop();
    EXPECT_EQ(StatePath(fx), meter);
}

// Runs one MeterChild scenario in a child process of this program; false when it failed
// or had to be ended.
struct ChildRun {
    DWORD exitCode = 0;
    bool finished = false;
};
ChildRun RunChild(const std::string& test) {
    ChildRun run;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) +
                       L"\" --gtest_also_run_disabled_tests --gtest_filter=MeterChild." +
                       std::wstring(test.begin(), test.end());
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    fflush(stdout);
    if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return run;
    }
    run.finished = WaitForSingleObject(pi.hProcess, kChildMs) == WAIT_OBJECT_0;
    if (!run.finished) {
        TerminateProcess(pi.hProcess, 99);
        WaitForSingleObject(pi.hProcess, 10000);
    }
    GetExitCodeProcess(pi.hProcess, &run.exitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return run;
}

TEST(DeadlockFree, ReplacementsWhileADspSendsToTheReplacingThread) {
    for (const char* scenario :
         {"DISABLED_SetStateWhileTheMeterIsUpdated", "DISABLED_BrowseWhileTheMeterIsUpdated",
          "DISABLED_CloseWhileTheMeterIsUpdated", "DISABLED_DestructionWhileTheMeterIsUpdated",
          "DISABLED_PostedMessagesWaitForTheHostsOwnLoop"}) {
        SCOPED_TRACE(scenario);
        const ChildRun run = RunChild(scenario);
        EXPECT_TRUE(run.finished) << "hung: the replacement and the block waited for each other";
        EXPECT_EQ(run.exitCode, 0u);
    }
}

}  // namespace
