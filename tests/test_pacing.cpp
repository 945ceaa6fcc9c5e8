// White-box: the rules by which the module's audio thread and its companions wait for each
// other (pacing/), and the handoff that runs them (bridge/Handoff.h), called directly in this
// process. What they decide is held here to cases a chain of effects meets: a spin board with
// more companions than the host's processors, a chain that moves towards a companion's turn,
// a companion woken sooner than its waker's SetEvent returns, a follower in a chain whose
// rounds come late now and then. The times are made up and handed in; the one case that runs
// two threads waits for signs, with generous bounds.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "abi/ScopedThread.h"
#include "bridge/Handoff.h"
#include "pacing/BlockPacer.h"
#include "pacing/Clock.h"
#include "pacing/RecentMedian.h"
#include "pacing/Sleeper.h"
#include "pacing/SpinBoardLayout.h"
#include "pacing/SpinSlots.h"
#include "pacing/WaitPlan.h"

namespace {

int64_t Us(int64_t us) {
    return pacing::TicksFromMicroseconds(us);
}

// A board as the module makes it, in this process's memory.
struct alignas(64) Board {
    SpinBoard b;
    explicit Board(LONG processors, LONG used) {
        memset(&b, 0, sizeof b);
        b.magic = kSpinBoardMagic;
        b.version = kSpinBoardVersion;
        b.bytes = sizeof b;
        b.processors = processors;
        b.used = used;
    }
};

TEST(ClockTest, ConversionsGiveWhatWholeSecondsAndTheRestGive) {
    // The counter's own frequency, as the system gives it; the conversions must agree with
    // the plain arithmetic for times before and after the counter's start, and for times of
    // years (no overflow).
    LARGE_INTEGER fq;
    ASSERT_TRUE(QueryPerformanceFrequency(&fq));
    const int64_t f = fq.QuadPart;
    const int64_t cases[] = {0,        1,         9,          10,          999999,
                             1000000,  1000001,   123456789,  -1,          -9,
                             -1000001, -987654321, 3600LL * 1000000 * 24 * 365 * 20};
    for (int64_t v : cases) {
        EXPECT_EQ(pacing::TicksFromMicroseconds(v), v / 1000000 * f + v % 1000000 * f / 1000000)
            << v << " us";
        EXPECT_EQ(pacing::MicrosecondsFromTicks(v), v / f * 1000000 + v % f * 1000000 / f)
            << v << " ticks";
    }
}

TEST(RecentMedianTest, ItIsTheMedianOfTheMeasuresSoFarAndThenOfTheLastOnes) {
    // From empty: of what came so far (the upper one of an even count).
    RecentMedian<5> m;
    EXPECT_EQ(m.median(), 0u);
    const struct {
        uint32_t add, median;
    } steps[] = {{70, 70}, {10, 70}, {200, 70}, {5, 70}, {6, 10},
                 // Five kept: the 70 goes first, then the 10.
                 {300, 10}, {400, 200}};
    for (const auto& s : steps) {
        m.Add(s.add);
        EXPECT_EQ(m.median(), s.median) << "after " << s.add;
    }
    // Filled: as many measures of one cost, which the new ones outvote only by a majority.
    RecentMedian<5> f;
    f.Fill(60);
    f.Add(500);
    f.Add(500);
    EXPECT_EQ(f.median(), 60u);
    f.Add(500);
    EXPECT_EQ(f.median(), 500u);
}

TEST(SpinBoardTest, ItIsCrowdedOnlyWhenMoreCompanionsWantAProcessorThanTheHostLeavesThem) {
    // Two processors: the host's audio thread keeps one, the companions share the other.
    Board board(1, 4);
    SpinSlots c[4];
    for (int i = 0; i < 4; ++i) c[i].Attach(&board.b, i);
    SpinSlots module;
    module.Watch(&board.b);
    EXPECT_FALSE(module.Crowded()) << "all asleep";
    ASSERT_TRUE(c[0].Spin());
    EXPECT_FALSE(c[0].Crowded()) << "one spinner, one processor for it";
    EXPECT_FALSE(module.Crowded());
    c[1].Ahead();  // naps ahead of its block: it wants a processor soon
    EXPECT_TRUE(c[0].Crowded());
    EXPECT_TRUE(module.Crowded()) << "the module's wait yields as the spinners do";
    c[1].Serve();
    EXPECT_TRUE(c[1].Crowded());
    c[1].Leave();  // asleep on its timer or its event
    EXPECT_FALSE(c[0].Crowded());
    c[0].Serve();
    c[2].Spin();
    c[3].Spin();
    EXPECT_TRUE(module.Crowded());
    for (SpinSlots& s : c) s.Leave();
    EXPECT_FALSE(module.Crowded());

    // Fifteen processors: fourteen companions spin without yielding, a fifteenth crowds them.
    Board wide(14, 16);
    SpinSlots w[16];
    for (int i = 0; i < 16; ++i) w[i].Attach(&wide.b, i);
    for (int i = 0; i < 14; ++i) w[i].Spin();
    EXPECT_FALSE(w[0].Crowded());
    w[15].Serve();
    EXPECT_TRUE(w[0].Crowded());

    // Words a companion wrecked cannot make a wait wrong, only its spin: a count out of
    // range reads as the board's whole size, an entry out of range never spins.
    wide.b.used = 100000;
    EXPECT_TRUE(w[0].Crowded());
    wide.b.processors = -5;
    EXPECT_TRUE(w[0].Crowded());
    SpinSlots outside;
    outside.Attach(&wide.b, kSpinBoardEntries);
    EXPECT_FALSE(outside.Spin());
    EXPECT_FALSE(outside.Yields());

    // The benchmark's floor: no board, it always spins and never yields.
    SpinSlots floor;
    floor.AttachFree();
    EXPECT_TRUE(floor.Spin());
    EXPECT_FALSE(floor.Crowded());
    EXPECT_FALSE(floor.Yields());
}

TEST(SpinBoardTest, AChainMovesWhileTheModulePostsWithinTheWindowAndNoFurtherThanTheBound) {
    Board board(14, 4);
    SpinSlots module, companion;
    module.Watch(&board.b);
    companion.Attach(&board.b, 2);
    const uint32_t now = 4000000000u;  // near the wrap of the microseconds' count
    const LONG post = module.NextPost();
    EXPECT_EQ(post, 1);
    module.Posted(post, now - 150);
    EXPECT_EQ(module.NextPost(), 2);
    const struct {
        const char* what;
        uint32_t at;
        uint32_t within;
        LONG upTo;
        bool moving;
    } cases[] = {
        {"a post within the window", now, 200, 10, true},
        {"one just past it", now + 60, 200, 10, false},
        {"the window across the wrap", now + 300000000u, 300000200u, 10, true},
        {"the post counted past the bound", now, 200, 0, false},
        {"one stamped after the look (another thread's clock)", now - 200, 200, 10, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(companion.Moving(c.at, c.within, c.upTo), c.moving) << c.what;
    }
    // The bound compares by difference: posts past 2^31 still count.
    module.Posted(0x7FFFFFF0, now);
    EXPECT_TRUE(companion.Moving(now, 10, static_cast<LONG>(0x80000005u)));
    EXPECT_FALSE(companion.Moving(now, 10, 0x7FFFFFE0));
    SpinSlots none;
    EXPECT_EQ(none.NextPost(), 0);
    EXPECT_FALSE(none.Moving(now, 1000, 10));
}

// A companion's pacer under Wine's costs: naps of 90 us, timers up to 1.2 ms late, wakes of
// 60 us measured at the start.
class Paced : public testing::Test {
protected:
    void SetUp() override {
        sleeper.Open(90, 1200);
        pacer.Setup(&sleeper, 60);
        plan = pacer.Plan(t);
    }
    // A block the module posted at `at` as its `post`th, seen as `how` `seenAfterUs` later;
    // the next wait planned `answerUs` after the post.
    void Block(int64_t at, LONG post, WaitResult::How how, int64_t seenAfterUs, uint32_t hostWakeUs,
               int64_t answerUs = 20) {
        WaitResult r;
        r.how = how;
        r.seenAt = how == WaitResult::kSpun ? 0 : at + Us(seenAfterUs);
        pacer.Came(at, post, hostWakeUs, r, plan);
        t = at + Us(answerUs);
        plan = pacer.Plan(t);
    }

    Sleeper sleeper;
    BlockPacer pacer;
    int64_t t = Us(5000000);
    WaitPlan plan;
};

constexpr int64_t kPeriodUs = 11610;  // 512 frames at 44.1 kHz

TEST_F(Paced, AWokenCompanionCountsTheModulesSetEventInTheWakesCost) {
    // Under Wine the woken thread may run long before its waker's SetEvent returns: these
    // blocks were seen 8 us after their posts, while the module's SetEvent took 70. Taken at
    // 8 us, a wake would look as cheap as on Windows, and the companion would stop waking
    // ahead of the blocks altogether.
    const int64_t start = t;
    for (int i = 1; i <= 12; ++i) {
        Block(start + i * Us(kPeriodUs), i, WaitResult::kWoken, 8, 70);
    }
    EXPECT_GE(pacer.wakeUs(), 70u);
    EXPECT_GE(pacer.Costs().wakeUs, pacing::kCheapWakeUs);
    EXPECT_NE(plan.sleepUntil, 0) << "it sleeps on its timer until shortly before the next";
    EXPECT_NE(plan.napUntil, 0) << "and naps up to its spin";
    EXPECT_TRUE(plan.yields) << "a spin where wakes are dear gives way to whom it holds off";
}

TEST_F(Paced, AFollowerWhoseRoundCameLateOnceStillWakesAheadOnTheBeat) {
    // The fourth of a chain: its blocks follow the host's period, and once the whole round
    // came 600 us late (a companion before it paid a wake, or the host's own wake was late).
    const int64_t start = t;
    LONG post = 4;
    for (int i = 1; i <= 10; ++i, post += 4) {
        Block(start + i * Us(kPeriodUs), post, WaitResult::kSpun, 0, 0);
    }
    const int64_t late = start + 11 * Us(kPeriodUs) + Us(600);
    Block(late, post, WaitResult::kSpun, 0, 0);
    post += 4;
    // The next block is due on the beat, not a period after the late one.
    const int64_t beat = start + 12 * Us(kPeriodUs);
    ASSERT_NE(plan.napUntil, 0) << "it still wakes ahead";
    EXPECT_NE(plan.sleepUntil, 0);
    EXPECT_LE(plan.napUntil, beat);
    EXPECT_GE(plan.spinUntil, beat);
    // The spread a late round brings spins only so long around the time due: at most a tenth
    // of the period (four wakes of 60 us are less), beside the nap before the earliest time.
    EXPECT_LE(plan.spinUntil - plan.napUntil, Us(kPeriodUs / 10 + 90 + 1));
    // Where wakes are dear the spin follows its chain, and naps on a while after it.
    EXPECT_EQ(plan.followUs, 2 * pacer.wakeUs());
    EXPECT_EQ(plan.followUpTo, post - 4 + 2 * 4 + 2);
    EXPECT_GT(plan.napOnUntil, plan.spinUntil);
    // On the beat again: the next is due on it too.
    Block(beat, post, WaitResult::kSpun, 0, 0);
    const int64_t next = beat + Us(kPeriodUs);
    EXPECT_LE(plan.napUntil, next);
    EXPECT_GE(plan.spinUntil, next);
}

TEST_F(Paced, AtShortPeriodsALateRoundAndTheShortOneAfterItKeepTheBeat) {
    // 64 frames at 44.1 kHz: a quarter of the period is 363 us, less than two wakes and a
    // nap of a chain's first companions. The fourth of a chain: once its round came 600 us
    // late, and the one after it on the beat again, 600 us short. A companion that took
    // either for a new rhythm would sleep on its event and pay a wake for its next block,
    // and so make the blocks after it in the chain late in turn.
    constexpr int64_t kShortUs = 1451;
    const int64_t start = t;
    LONG post = 4;
    for (int i = 1; i <= 10; ++i, post += 4) {
        Block(start + i * Us(kShortUs), post, WaitResult::kSpun, 0, 0);
    }
    Block(start + 11 * Us(kShortUs) + Us(600), post, WaitResult::kSpun, 0, 0);
    post += 4;
    for (int i = 12; i <= 13; ++i, post += 4) {
        const int64_t beat = start + i * Us(kShortUs);
        ASSERT_NE(plan.napUntil, 0) << "block " << i << ": it still wakes ahead";
        EXPECT_LE(plan.napUntil, beat) << i;
        EXPECT_GE(plan.spinUntil, beat) << i;
        EXPECT_GT(plan.napOnUntil, plan.spinUntil) << i;
        Block(beat, post, WaitResult::kSpun, 0, 0);
    }
    // A rhythm that really changed is followed once most of the last eight keep it.
    int64_t at = start + 13 * Us(kShortUs);
    for (int i = 0; i < 5; ++i, post += 4) {
        at += 2 * Us(kShortUs);
        Block(at, post, WaitResult::kWoken, 100, 0);
    }
    ASSERT_NE(plan.napUntil, 0);
    EXPECT_GE(plan.spinUntil, at + 2 * Us(kShortUs));
    EXPECT_LE(plan.napUntil, at + 2 * Us(kShortUs));
}

TEST_F(Paced, ASleepThatAStallMadeLateCountsForTenSecondsNotForEver) {
    // 256 frames every 5.8 ms: room for a timed sleep ahead of each block, with Wine's usual
    // lateness allowed for. Then one sleep ends 10 ms late (its processor was taken away):
    // allowing for that, no sleep fits in the period, so none measures the lateness again.
    constexpr int64_t kMidUs = 5805;
    int64_t at = t;
    LONG post = 1;
    auto blocks = [&](int n) {
        for (int i = 0; i < n; ++i) {
            at += Us(kMidUs);
            Block(at, post++, WaitResult::kSpun, 0, 0);
        }
    };
    blocks(10);
    ASSERT_NE(plan.sleepUntil, 0) << "it sleeps on its timer ahead of the block";
    sleeper.NoteLate(10000, at);
    blocks(1);
    EXPECT_EQ(plan.sleepUntil, 0) << "a sleep 10 ms late fits nowhere in 5.8 ms";
    EXPECT_NE(plan.napUntil, 0) << "it naps ahead instead";
    blocks(1500);  // 8.7 s
    EXPECT_EQ(plan.sleepUntil, 0);
    blocks(300);  // past ten seconds
    EXPECT_NE(plan.sleepUntil, 0) << "the stall is forgotten: it sleeps ahead again";
    EXPECT_LT(sleeper.lateUs(), 2000u);
}

TEST_F(Paced, WhereAWakeCostsNextToNothingNoSpinFollowsAndNothingIsWaitedAhead) {
    // As on Windows: wakes of a few microseconds, the module's SetEvent included.
    BlockPacer cheap;
    Sleeper ticks;
    ticks.Open(0, 0);  // no nap shorter than a timer's tick
    cheap.Setup(&ticks, 4);
    WaitPlan p = cheap.Plan(t);
    const int64_t start = t;
    for (int i = 1; i <= 12; ++i) {
        WaitResult r;
        r.how = WaitResult::kWoken;
        const int64_t at = start + i * Us(kPeriodUs);
        r.seenAt = at + Us(4);
        cheap.Came(at, i, 3, r, p);
        p = cheap.Plan(at + Us(20));
    }
    EXPECT_EQ(p.sleepUntil, 0);
    EXPECT_EQ(p.napUntil, 0);
    EXPECT_EQ(p.followUs, 0u);
    EXPECT_EQ(p.napOnUntil, 0);
    EXPECT_FALSE(p.yields) << "a yield there may wait out a lower thread's time slice";
    EXPECT_LE(p.spinUntil - (start + 12 * Us(kPeriodUs) + Us(20)), Us(2 * 4));
}

// The two sides of a handoff in this process: the test's thread posts as the module does, a
// thread of its own serves as a companion does, with an entry on a board of the test's.
class TwoSides : public testing::Test {
protected:
    void SetUp() override {
        memset(&words, 0, sizeof words);
        for (HANDLE* h : {&wakeServer, &wakeRequester})
            *h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // the requester's "process"
        ASSERT_TRUE(wakeServer && wakeRequester && quit);
        module.Watch(&board.b);
        slots.Attach(&board.b, 0);
        requester.Attach(&words, wakeServer, wakeRequester, nullptr, nullptr, &module);
        server.Attach(&words, wakeRequester, wakeServer, quit, nullptr, &slots);
    }
    void TearDown() override {
        SetEvent(quit);
        thread = hv::ScopedThread();  // joined
        for (HANDLE h : {wakeServer, wakeRequester, quit}) {
            if (h) CloseHandle(h);
        }
    }
    // Serves one request after waiting as `plan` says; `how` tells how it came.
    void ServeOne(const WaitPlan& plan) {
        thread = hv::ScopedThread([this, plan] {
            WaitResult r;
            if (!server.Await(plan, nullptr, nullptr, &r)) return;
            how = r.how;
            server.Answer();
            served = true;
        });
    }
    // Posts a block to another companion of the board, as the module does.
    void PostElsewhere() { module.Posted(module.NextPost(), pacing::BoardUs(pacing::Now())); }

    Board board{14, 1};
    alignas(64) HandoffWords words;
    HANDLE wakeServer = nullptr, wakeRequester = nullptr, quit = nullptr;
    SpinSlots module, slots;
    HandoffRequester requester;
    HandoffServer server;
    hv::ScopedThread thread;
    std::atomic<WaitResult::How> how{WaitResult::kSpun};
    std::atomic<bool> served{false};
};

TEST_F(TwoSides, ASpinFollowsItsChainWhileTheModulePostsAndSleepsOnceItStops) {
    // The plan's own spin is over at once; the chain's posts keep it spinning, a window of
    // 200 ms apart at most (the posts come every millisecond or so).
    WaitPlan plan;
    plan.spinUntil = pacing::Now();
    plan.followUs = 200000;
    plan.followUpTo = 1000;
    PostElsewhere();
    ServeOne(plan);
    for (int i = 0; i < 100; ++i) {
        PostElsewhere();
        Sleep(1);
        ASSERT_EQ(words.posted.peerSleeping, 0) << "asleep while its chain moved, after " << i;
    }
    requester.Post();
    ASSERT_EQ(requester.Await(0u, 10000), HandoffRequester::Result::kAnswered);
    thread.join();
    EXPECT_TRUE(served);
    EXPECT_EQ(how, WaitResult::kSpun) << "found spinning: no wake on the block's path";

    // Once the posts stop it sleeps (a sign: its flag), and the next block pays a wake.
    plan.spinUntil = pacing::Now();
    plan.followUs = 20000;
    served = false;
    ServeOne(plan);
    for (int i = 0; i < 1000 && !words.posted.peerSleeping; ++i) Sleep(10);
    ASSERT_EQ(words.posted.peerSleeping, 1) << "it spins on with no post for 10 s";
    requester.Post();
    ASSERT_EQ(requester.Await(0u, 10000), HandoffRequester::Result::kAnswered);
    thread.join();
    EXPECT_TRUE(served);
    EXPECT_EQ(how, WaitResult::kWoken);
}

TEST_F(TwoSides, NoSpinFollowsPastTheBoundOfItsRound) {
    // A chain that goes on without this companion (its effect no longer runs): the posts
    // still come, but past the bound of two rounds the spin ends.
    WaitPlan plan;
    plan.spinUntil = pacing::Now();
    plan.followUs = 200000;
    plan.followUpTo = module.NextPost() + 10;
    ServeOne(plan);
    for (int i = 0; i < 5000 && !words.posted.peerSleeping; ++i) {
        PostElsewhere();
        Sleep(1);
    }
    ASSERT_EQ(words.posted.peerSleeping, 1) << "it follows a chain that never comes to it";
    EXPECT_GE(module.NextPost(), plan.followUpTo + 1);
}

TEST_F(TwoSides, AfterAnAnswerTheServerSeesTheNextBlockOnlyOnceItIsPosted) {
    // The companion looks for a block back to back before it yields its processor: a look
    // must neither make one up nor miss one already there.
    WaitPlan plan;
    plan.spinUntil = pacing::Now() + pacing::TicksFromMicroseconds(10000000);
    ServeOne(plan);
    requester.Post();
    ASSERT_EQ(requester.Await(0u, 10000), HandoffRequester::Result::kAnswered);
    thread.join();
    ASSERT_TRUE(served);
    EXPECT_FALSE(server.PostedWithin(2)) << "nothing was posted after the answer";
    requester.Post();
    EXPECT_TRUE(server.PostedWithin(0)) << "posted before the look";
    EXPECT_TRUE(server.PostedWithin(2));
}

}  // namespace
