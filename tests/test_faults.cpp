// A DSP that faults never takes the host down. First the guard itself (linked in), then
// fixture DSPs that fault in every entry, in every way, through the real Quillon.ae.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "abi/DialogUser.h"
#include "abi/FixtureLog.h"
#include "abi/HostedEffect.h"
#include "abi/HostFakes.h"
#include "abi/HostProcess.h"
#include "base/GuardedCall.h"
#include "hostview/Module.h"

namespace {

using hv::AudioEffect;

uint32_t ChainHead() {
    uint32_t head;
    __asm__ __volatile__("movl %%fs:0, %0" : "=r"(head));
    return head;
}

uintptr_t StackPointer() {
    uintptr_t sp;
    __asm__ __volatile__("movl %%esp, %0" : "=r"(sp));
    return sp;
}

// ---- the guard ----

// Read through a volatile, so the compiler cannot see the null and treat the write as
// unreachable.
volatile int* volatile gNull = nullptr;
void __attribute__((noinline)) WriteThroughNull() {
    *gNull = 1;
}

struct GuardCase {
    const char* name;
    void (*body)();
    uint32_t code;
};

void NullWrite() {
    WriteThroughNull();
}
void IllegalInstruction() {
    __asm__ __volatile__("ud2");
}
void IntegerDivide() {
    int zero = 0, q;
    __asm__ __volatile__("cltd\n\tidivl %2" : "=a"(q) : "a"(1), "r"(zero) : "edx");
}
void NonContinuable() {
    // What an MSVC C++ throw raises when nothing of the thrower's catches it.
    RaiseException(0xE06D7363u, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}
void DirectionFlagSet() {
    __asm__ __volatile__("std");
    WriteThroughNull();
}

TEST(GuardedCallTest, ReturnsWhatTheBodyDidAndTheFaultThatEndedIt) {
    const uint32_t head = ChainHead();
    int runs = 0;
    GuardFault fault;
    EXPECT_TRUE(GuardedCall([&] { ++runs; }, &fault));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ChainHead(), head) << "the record stays linked";

    const GuardCase cases[] = {
        {"null write", NullWrite, 0xC0000005u},
        {"ud2", IllegalInstruction, 0xC000001Du},
        {"integer division by zero", IntegerDivide, 0xC0000094u},
        {"non-continuable raise", NonContinuable, 0xE06D7363u},
        {"direction flag left set", DirectionFlagSet, 0xC0000005u},
    };
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.name);
        GuardFault f;
        const uintptr_t sp = StackPointer();
        EXPECT_FALSE(GuardedCall([&] { c.body(); }, &f));
        EXPECT_EQ(f.code, c.code);
        EXPECT_NE(f.address, nullptr);
        EXPECT_EQ(ChainHead(), head);
        EXPECT_EQ(StackPointer(), sp);
        uint32_t flags;
        __asm__ __volatile__("pushfl\n\tpopl %0" : "=r"(flags));
        EXPECT_EQ(flags & 0x400u, 0u) << "the direction flag is clear again";
    }
    // A null report is allowed.
    EXPECT_FALSE(GuardedCall([] { WriteThroughNull(); }));
}

// A body's own frame: an exception it handles never reaches the guard, and an exception
// it does not handle still runs its unwind handler on the way out.
struct OwnFrame {
    void* next;
    void* handler;
    int* unwinds;
};

EXCEPTION_DISPOSITION __cdecl StepOverUd2(EXCEPTION_RECORD* rec, void* frame, CONTEXT* ctx,
                                          void*) {
    if (rec->ExceptionFlags & 6) {
        ++*static_cast<OwnFrame*>(frame)->unwinds;
        return ExceptionContinueSearch;
    }
    if (rec->ExceptionCode != STATUS_ILLEGAL_INSTRUCTION) return ExceptionContinueSearch;
    ctx->Eip += 2;
    return ExceptionContinueExecution;
}

void __attribute__((noinline)) UnderOwnFrame(int* unwinds, bool alsoFault) {
    OwnFrame reg = {nullptr, reinterpret_cast<void*>(StepOverUd2), unwinds};
    __asm__ __volatile__("movl %%fs:0, %0" : "=r"(reg.next));
    __asm__ __volatile__("movl %0, %%fs:0" : : "r"(&reg) : "memory");
    __asm__ __volatile__("ud2" ::: "memory");
    if (alsoFault) WriteThroughNull();
    __asm__ __volatile__("movl %0, %%fs:0" : : "r"(reg.next) : "memory");
}

TEST(GuardedCallTest, TheBodysOwnHandlersComeFirst) {
    const uint32_t head = ChainHead();
    int unwinds = 0;
    EXPECT_TRUE(GuardedCall([&] { UnderOwnFrame(&unwinds, false); }));
    EXPECT_EQ(unwinds, 0);
    EXPECT_FALSE(GuardedCall([&] { UnderOwnFrame(&unwinds, true); }));
    EXPECT_EQ(unwinds, 1) << "the body's frame saw the unwind";
    EXPECT_EQ(ChainHead(), head);
    // A guard inside a guard catches what happens inside it.
    bool inner = true;
    EXPECT_TRUE(GuardedCall([&] { inner = GuardedCall([] { WriteThroughNull(); }); }));
    EXPECT_FALSE(inner);
    EXPECT_EQ(ChainHead(), head);
}

TEST(GuardedCallTest, ManyFaultsLeaveTheStackAndChainAsTheyWere) {
    const uint32_t head = ChainHead();
    const uintptr_t sp = StackPointer();
    int caught = 0;
    for (int i = 0; i < 20000; ++i) caught += !GuardedCall([] { WriteThroughNull(); });
    EXPECT_EQ(caught, 20000);
    EXPECT_EQ(ChainHead(), head);
    EXPECT_EQ(StackPointer(), sp);
}

// ---- fixture DSPs that fault, through the real module ----

const char* const kPlaceNames[kFaultPlaces] = {"",           "DllMain attach", "DllMain detach",
                                               "export",     "module getter",  "initialise",
                                               "sample",     "configure",      "quit"};
const char* const kHowNames[kFaultHows] = {"",
                                           "null write",
                                           "integer division by zero",
                                           "ud2",
                                           "x87 trap",
                                           "SSE trap",
                                           "raised and handled by the DSP itself"};

long long gSurvived[kFaultPlaces];
long long gHandledItself;

class FaultSummary : public testing::Environment {
public:
    void TearDown() override {
        printf("faults: survived per entry:");
        for (int p = 1; p < kFaultPlaces; ++p) {
            printf("%s %s %lld", p > 1 ? "," : "", kPlaceNames[p], gSurvived[p]);
        }
        printf("; handled by the DSP itself, left running: %lld\n", gHandledItself);
    }
};
const auto* const kSummary = testing::AddGlobalTestEnvironment(new FaultSummary);

// Not 16-bit exact, so a block that went through a DSP shows.
struct Signal {
    std::vector<float> l, r, ol, orr;
    explicit Signal(int frames) : l(frames), r(frames), ol(frames), orr(frames) {
        for (int i = 0; i < frames; ++i) {
            l[i] = 0.123456789f + i * 1e-6f;
            r[i] = -0.3333333f - i * 1e-6f;
        }
    }
    void Process(AudioEffect* fx) {
        float* in[2] = {l.data(), r.data()};
        float* out[2] = {ol.data(), orr.data()};
        std::fill(ol.begin(), ol.end(), 7.0f);
        std::fill(orr.begin(), orr.end(), 7.0f);
        HV(fx, Process, in, out, static_cast<int32_t>(l.size()));
    }
    bool PassedThrough() const {
        return memcmp(l.data(), ol.data(), l.size() * 4) == 0 &&
               memcmp(r.data(), orr.data(), r.size() * 4) == 0;
    }
};

DWORD WINAPI ProcessOneBlock(void* fx) {
    Signal s(64);
    s.Process(static_cast<AudioEffect*>(fx));
    return 0;
}

// A block on another thread finishes within 10 s: the slot lock is free.
bool BlockOnAnotherThreadFinishes(AudioEffect* fx) {
    HANDLE t = CreateThread(nullptr, 0, ProcessOneBlock, fx, 0, nullptr);
    const bool done = WaitForSingleObject(t, 10000) == WAIT_OBJECT_0;
    if (!done) TerminateThread(t, 1);
    CloseHandle(t);
    return done;
}

class FaultTest : public hv::HostedEffect {
protected:
    void SetUp() override {
        HostedEffect::SetUp();
        hv::ClearFixtureEvents();
    }
    void Arrange(int place, int how, int library = 1) { hv::ArrangeFault(place, how, library, 2); }
    void OpenEditor() {
        ui.ForgetControls();
        HV(fx, CreateEditor, reinterpret_cast<void*>(0x10));
    }
    void CloseEditor() {
        HV(fx, DestroyEditor);
        ui.watch.ReleaseAll();
    }
    void ClickConfig() { HV(ui.buttons.at(1)->listener, OnClick, ui.buttons.at(1)->id); }
    // Events of library `id` after the first `from` events.
    int EventsOf(int id, size_t from, int kind = 0) {
        const auto events = hv::FixtureEvents();
        int n = 0;
        for (size_t i = from; i < events.size(); ++i) {
            n += events[i].library == id && (kind == 0 || events[i].kind == kind);
        }
        return n;
    }
    // Another DSP loads and runs afterwards.
    void ExpectAnotherDspRuns() {
        hv::Control().faultIn = kFaultNowhere;
        hv::Restore(fx, hv::BesideExe(L"dsp_b.dll"));
        EXPECT_EQ(Name(fx), "Fixture B");
        const size_t before = hv::FixtureEvents().size();
        Signal s(64);
        s.Process(fx);
        EXPECT_EQ(EventsOf(2, before, kEvSamples), 1);
        EXPECT_EQ(s.ol[0], 4045 / 32768.0f) << "the 16-bit round trip, not a copy";
    }
};

const char* const kStopped = "Fixture A: stopped after a fault";

// A library of its own for each case: a DSP that faulted stays mapped for the rest of the
// process, so its start-up code would not run again under the same path.
std::wstring FreshDspA() {
    static int n = 0;
    const std::wstring copy = hv::BesideExe((L"fault_copy_" + std::to_wstring(++n) + L".dll").c_str());
    EXPECT_TRUE(CopyFileW(hv::BesideExe(L"dsp_a.dll").c_str(), copy.c_str(), FALSE));
    return copy;
}

// Faults in the entries of a running DSP: initialise (while a project is restored), sample
// (on the audio thread) and configure (the user pressed Config).
TEST_F(FaultTest, ADspThatFaultsWhileRunningIsStoppedAndAudioPassesThrough) {
    for (int place : {kFaultInitialise, kFaultSamples, kFaultConfigure}) {
        for (int how = kNullWrite; how < kHandledItself; ++how) {
            SCOPED_TRACE(testing::Message() << kPlaceNames[place] << ", " << kHowNames[how]);
            const std::wstring a = FreshDspA();
            hv::Restore(fx, L"");
            hv::ClearFixtureEvents();
            Arrange(place, how);
            OpenEditor();
            hv::Restore(fx, a);  // returns normally even when initialise faults
            Signal s(256);
            for (int i = 0; i < 4; ++i) s.Process(fx);  // the third block faults
            if (place == kFaultConfigure) ClickConfig();
            EXPECT_EQ(hv::Control().faults, 1);
            const size_t afterFault = hv::FixtureEvents().size();

            // The host's call returned, audio passes through bit for bit, the lock is free.
            s.Process(fx);
            EXPECT_TRUE(s.PassedThrough());
            EXPECT_TRUE(BlockOnAnotherThreadFinishes(fx));
            // The user is told, in the name and (once the host asks) in the label.
            EXPECT_EQ(Name(fx), kStopped);
            EXPECT_EQ(ui.labels.at(1)->text, kStopped);
            // The project keeps the choice.
            EXPECT_EQ(StatePath(fx), a);
            // Nothing of it is called again: no sample, configure or quit entry.
            ClickConfig();
            s.Process(fx);
            hv::Restore(fx, L"");
            EXPECT_EQ(EventsOf(1, afterFault), 0);
            EXPECT_TRUE(hv::IsLoaded(a)) << "its library stays mapped";
            CloseEditor();
            ExpectAnotherDspRuns();
            ++gSurvived[place];
        }
    }
}

TEST_F(FaultTest, TheFaultingBlockItselfPassesThrough) {
    Arrange(kFaultSamples, kNullWrite);
    hv::Control().faultAfter = 0;
    hv::Restore(fx, FreshDspA());
    std::vector<float> l(100), r(100);
    for (int i = 0; i < 100; ++i) {
        l[i] = 0.5f + i * 1e-7f;
        r[i] = -0.5f;
    }
    const std::vector<float> wantL = l, wantR = r;
    float* io[2] = {l.data(), r.data()};
    HV(fx, Process, io, io, 100);  // in place: the outputs are the inputs
    EXPECT_EQ(l, wantL);
    EXPECT_EQ(r, wantR);
    EXPECT_EQ(Name(fx), kStopped);
    ++gSurvived[kFaultSamples];
}

// Faults while a library is being loaded count as a library that cannot be loaded.
TEST_F(FaultTest, AFaultWhileLoadingLeavesNothingLoaded) {
    for (int place : {kFaultAttach, kFaultHeader, kFaultModule}) {
        for (int how = kNullWrite; how < kHandledItself; ++how) {
            SCOPED_TRACE(testing::Message() << kPlaceNames[place] << ", " << kHowNames[how]);
            const std::wstring a = FreshDspA();
            Arrange(place, how);
            OpenEditor();
            hv::Restore(fx, a);
            EXPECT_EQ(StatePath(fx), L"");
            EXPECT_EQ(Name(fx), "Quillon");
            EXPECT_EQ(ui.labels.at(1)->text, "none");
            EXPECT_FALSE(hv::IsLoaded(a));
            Signal s(64);
            s.Process(fx);
            EXPECT_TRUE(s.PassedThrough());
            CloseEditor();
            ExpectAnotherDspRuns();
            hv::Restore(fx, L"");
            ++gSurvived[place];
        }
    }
}

// Faults while a DSP is being replaced: the replacement goes on.
TEST_F(FaultTest, AFaultWhileUnloadingLetsTheReplacementGoOn) {
    for (int place : {kFaultQuit, kFaultDetach}) {
        for (int how = kNullWrite; how < kHandledItself; ++how) {
            SCOPED_TRACE(testing::Message() << kPlaceNames[place] << ", " << kHowNames[how]);
            const std::wstring a = FreshDspA();
            hv::Control().faultIn = kFaultNowhere;
            hv::Restore(fx, a);
            Arrange(place, how);
            hv::Restore(fx, hv::BesideExe(L"dsp_b.dll"));
            EXPECT_EQ(hv::Control().faults, 1);
            EXPECT_EQ(Name(fx), "Fixture B");
            Signal s(64);
            s.Process(fx);
            EXPECT_FALSE(s.PassedThrough()) << "dsp_b runs";
            EXPECT_TRUE(BlockOnAnotherThreadFinishes(fx));
            hv::Control().faultIn = kFaultNowhere;
            hv::Restore(fx, L"");
            // The same DSP loads again at once.
            hv::Restore(fx, a);
            EXPECT_EQ(Name(fx), "Fixture A");
            hv::Restore(fx, L"");
            ++gSurvived[place];
        }
    }
}

TEST_F(FaultTest, ADspThatHandlesItsOwnExceptionsKeepsRunning) {
    for (int place : {kFaultAttach, kFaultHeader, kFaultModule, kFaultInitialise, kFaultSamples,
                      kFaultConfigure, kFaultQuit}) {
        SCOPED_TRACE(kPlaceNames[place]);
        const std::wstring a = FreshDspA();
        Arrange(place, kHandledItself);
        hv::Control().faultAfter = 0;
        OpenEditor();
        hv::Restore(fx, a);
        Signal s(64);
        s.Process(fx);
        ClickConfig();
        EXPECT_EQ(Name(fx), "Fixture A");
        EXPECT_FALSE(s.PassedThrough()) << "the DSP still runs";
        hv::Restore(fx, L"");
        EXPECT_EQ(hv::Control().handled, 2) << "ud2 and a raised exception, both its own";
        EXPECT_EQ(hv::Control().faults, 0);
        CloseEditor();
        gHandledItself += hv::Control().handled;
    }
}

TEST_F(FaultTest, TheSameDspOrAnotherLoadsAtOnceAfterAFault) {
    const std::wstring a = FreshDspA();
    Arrange(kFaultSamples, kIllegalInstruction);
    hv::Restore(fx, a);
    Signal s(64);
    for (int i = 0; i < 3; ++i) s.Process(fx);
    ASSERT_EQ(Name(fx), kStopped);
    // Reopening the project tries the DSP again: the saved chunk still names it.
    void* state = nullptr;
    ASSERT_EQ(HV(fx, GetState, &state), 1040);
    hv::Control().faultIn = kFaultNowhere;
    const hv::Chunk saved = *static_cast<const hv::Chunk*>(state);
    HV(fx, SetState, static_cast<const void*>(&saved), 1040);
    EXPECT_EQ(Name(fx), "Fixture A");
    s.Process(fx);
    EXPECT_FALSE(s.PassedThrough());
    // Close forgets the stopped DSP like a loaded one.
    Arrange(kFaultSamples, kNullWrite);
    for (int i = 0; i < 3; ++i) s.Process(fx);
    ASSERT_EQ(Name(fx), kStopped);
    HV(fx, Close);
    EXPECT_EQ(Name(fx), "Quillon");
    EXPECT_EQ(StatePath(fx), L"");
    ++gSurvived[kFaultSamples];
}

// Browse: the user sees the same texts in the label.
class FaultBrowseTest : public FaultTest {
protected:
    void SetUp() override {
        FaultTest::SetUp();
        owner = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200,
                                nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(owner, nullptr) << "no X display?";
        ui.windowHandle = owner;
    }
    void TearDown() override {
        FaultTest::TearDown();
        DestroyWindow(owner);
    }
    void Browse(const std::wstring& choice) {
        hv::DialogUser user;
        user.choice = choice;
        hv::ScopedThread t = user.Start();
        HV(ui.buttons.at(0)->listener, OnClick, ui.buttons.at(0)->id);
        t.join();
        ASSERT_TRUE(user.found);
    }
    HWND owner = nullptr;
};

TEST_F(FaultBrowseTest, BrowseShowsInvalidForAFaultingExportAndStoppedForInitialise) {
    const std::wstring a = FreshDspA();
    OpenEditor();
    Arrange(kFaultHeader, kNullWrite);
    Browse(a);
    EXPECT_EQ(ui.labels.at(1)->text, "Invalid DSP Plugin!");
    EXPECT_EQ(ui.notifications, 0);
    ++gSurvived[kFaultHeader];

    Arrange(kFaultInitialise, kDivideByZero);
    Browse(a);
    EXPECT_EQ(ui.labels.at(1)->text, kStopped);
    EXPECT_EQ(Name(fx), kStopped);
    EXPECT_EQ(StatePath(fx), a);
    EXPECT_EQ(ui.notifications, 1);
    Signal s(64);
    s.Process(fx);
    EXPECT_TRUE(s.PassedThrough());
    ++gSurvived[kFaultInitialise];
    CloseEditor();
}

// A fault on the audio thread reaches the label only from the host's UI thread.
TEST_F(FaultTest, TheLabelIsOnlyTouchedFromTheEditorsThread) {
    Arrange(kFaultSamples, kNullWrite);
    hv::Control().faultAfter = 0;
    OpenEditor();
    hv::Restore(fx, FreshDspA());
    log.Clear();
    std::thread audio([&] {
        Signal s(64);
        s.Process(fx);
        EXPECT_EQ(Name(fx), kStopped);  // the name follows at once
    });
    audio.join();
    EXPECT_TRUE(log.calls.empty()) << "a control was touched from the audio thread";
    EXPECT_EQ(ui.labels.at(1)->text, "Fixture A");
    EXPECT_EQ(Name(fx), kStopped);  // from the UI thread: the label follows
    EXPECT_EQ(ui.labels.at(1)->text, kStopped);
    CloseEditor();
    ++gSurvived[kFaultSamples];
}

// ---- a stack overflow, in-process ----

// The calling thread's stack: its reservation, from the thread's own record.
size_t StackReservation() {
    uintptr_t base, bottom;
    __asm__ __volatile__("movl %%fs:4, %0" : "=r"(base));
    __asm__ __volatile__("movl %%fs:0xE0C, %0" : "=r"(bottom));
    return base - bottom;
}

volatile int gDepthSink = 0;

// A page of stack a level, `levels` deep (so deep that it overflows, for a large count).
__attribute__((noinline)) int Descend(int depth, int levels) {
    volatile char page[4096];
    page[0] = static_cast<char>(depth);
    gDepthSink = page[0];
    return depth >= levels ? 0 : Descend(depth + 1, levels) + page[1];
}

// Runs in a child process (below), whose exit code tells whether the thread's stack was
// mended: a DSP that overflows the stack of the host's thread spends its guard page.
TEST(DISABLED_OverflowChild, AfterADspsStackOverflowTheThreadsGuardIsBack) {
    hv::Module module;
    ASSERT_TRUE(module.Load());
    hv::OwnedEffect e(module);
    HV(e.fx, SetBlockSize, 64);
    const std::wstring dsp = hv::BesideExe(L"dsp_deed_overflow_sample.dll");
    auto name = [&] {
        hv::String* s = nullptr;
        HV(e.fx, GetName, &s);
        const std::string text = hv::Text(s);
        HV(s, Release);
        return text;
    };
    const int deep = static_cast<int>(StackReservation() / 4096 / 2);
    ASSERT_GT(deep, 16);
    Signal s(64);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "the first overflow" : "the same DSP once more");
        // In-process (the record has no own-process block); the second time from a private
        // copy, since the library that faulted stays mapped.
        hv::Restore(e.fx, dsp);
        ASSERT_TRUE(hv::IsLoaded(dsp));
        // The fixture inverts 20 blocks, then recurses until the stack overflows.
        for (int i = 0; i < 20; ++i) {
            s.Process(e.fx);
            ASSERT_FALSE(s.PassedThrough()) << i;
        }
        s.Process(e.fx);
        EXPECT_TRUE(s.PassedThrough());
        EXPECT_EQ(name(), "Deed: stopped after a fault");
        // The thread's stack grows as deep as before, and an overflow is one again.
        EXPECT_TRUE(GuardedCall([&] { Descend(0, deep); }));
        GuardFault fault;
        EXPECT_FALSE(GuardedCall([&] { Descend(0, 1 << 30); }, &fault));
        EXPECT_EQ(fault.code, kStackOverflowCode);
        hv::Restore(e.fx, L"");
    }
    e.Release();
    module.Unload();
}

TEST(StackOverflowTest, TheHostLivesOnAndEndsNormallyAfterADspOverflowedItsStack) {
    const std::wstring dir = hv::BesideExe(L"");
    const std::wstring out = dir + L"overflow-child-" + std::to_wstring(GetCurrentProcessId());
    hv::HostProcess child(L"--gtest_also_run_disabled_tests "
                          L"--gtest_filter=DISABLED_OverflowChild.*",
                          out + L".out", out + L".err", hv::BesideExe(L"test_faults.exe"));
    const hv::HostRun r = child.Finish(60000);  // a bound for a hang, inside the program's own
    DeleteFileW((out + L".out").c_str());
    DeleteFileW((out + L".err").c_str());
    EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

}  // namespace
