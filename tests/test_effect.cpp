// The effect as the host sees it: GetEffect, the object model, Init, name, identity,
// rate and block size, Close and destruction, through the test host's own view.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "abi/FixtureLog.h"
#include "abi/HostFakes.h"
#include "hostview/Module.h"

namespace {

using hv::AudioEffect;
using hv::CallLog;
using hv::FakeHost;
using hv::FakeHostUI;
using Calls = std::vector<std::string>;

// A macro rather than a function, because `#obj` puts the caller's own expression into the failure
// message.
#define EXPECT_REF(obj, n) EXPECT_EQ(hv::RefCount(obj), (n)) << "count of " #obj

class EffectTest : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(module.Load()); }

    // The effect comes back with one reference to itself and with references of its own on `host`
    // and `ui`, so a test must end it, normally through `Finish`, before the fixture's fakes go
    // away.
    AudioEffect* NewInitialisedEffect() {
        AudioEffect* fx = module.NewEffect();
        EXPECT_EQ(HV(fx, Init, 7, 9980, static_cast<hv::PluginHost*>(&host)), 1);
        return fx;
    }

    // Closes and releases; the count must reach 0 there.
    void Finish(AudioEffect* fx) {
        HV(fx, Close);
        EXPECT_EQ(HV(fx, Release), 0);
    }

    // Static because `SetUpTestSuite` loads it before a fixture object exists; the tests of the
    // suite then share the one loaded module.
    static hv::Module module;
    // Declared first since `ui` and `host` are built with its address, and `ui` before `host` for
    // the same reason. Members die in reverse order, so a fake does not outlive what it points to.
    CallLog log;
    FakeHostUI ui{&log};
    FakeHost host{&log, &ui};
};

hv::Module EffectTest::module;

TEST_F(EffectTest, GetEffectHandsOutOneReferenceThroughTheLocation) {
    AudioEffect* fx = module.NewEffect();
    ASSERT_NE(fx, reinterpret_cast<AudioEffect*>(0xdeadbeef));
    ASSERT_NE(fx, nullptr);
    // An answer of 2 shows that creation left the count at exactly 1; the two releases then walk
    // it down to 0.
    EXPECT_EQ(HV(fx, AddRef), 2);
    EXPECT_EQ(HV(fx, Release), 1);
    EXPECT_EQ(HV(fx, Release), 0);
}

TEST_F(EffectTest, QueryInterfaceAnswersNoInterfaceAndWritesNothing) {
    AudioEffect* fx = module.NewEffect();
    for (uint32_t iid : {0u, 1u, 0xdeadbeefu}) {
        // A marker instead of null, so that an implementation which stores null when it refuses is
        // caught as well.
        void* out = reinterpret_cast<void*>(0xdeadbeef);
        EXPECT_EQ(HV(fx, QueryInterface, iid, &out), hv::kNoInterface);
        EXPECT_EQ(out, reinterpret_cast<void*>(0xdeadbeef));
    }
    hv::String* name = nullptr;
    HV(fx, GetName, &name);
    void* out = reinterpret_cast<void*>(0xdeadbeef);
    EXPECT_EQ(HV(name, QueryInterface, 5u, &out), hv::kNoInterface);
    EXPECT_EQ(out, reinterpret_cast<void*>(0xdeadbeef));
    EXPECT_EQ(HV(name, Release), 0);
    // Reaching 0 here also shows that the three refused queries and `GetName` left no extra
    // reference on the effect.
    EXPECT_EQ(HV(fx, Release), 0);
}

// Each slot answers its own operation, and every call leaves the stack where it was
// (checked by every HV call).
TEST_F(EffectTest, EverySlotAnswersInOrder) {
    AudioEffect* fx = NewInitialisedEffect();

    EXPECT_EQ(HV(fx, GetUniqueID), 4466);
    EXPECT_EQ(HV(fx, QueryValue), 1);

    // Of these pairs just two in, two out is accepted. {1, 2} and {2, 1} catch a check of one side
    // alone, {2, 6} a check for "at least two".
    struct {
        int32_t a, b, want;
    } channels[] = {{2, 2, 1}, {1, 2, 0}, {2, 1, 0}, {2, 6, 0}, {0, 0, 0}};
    for (const auto& c : channels) {
        EXPECT_EQ(HV(fx, SupportsChannels, c.a, c.b), c.want) << c.a << "," << c.b;
    }

    HV(fx, SetSampleRate, 48000.0f);
    HV(fx, SetBlockSize, 64);
    HV(fx, Reserved1);
    HV(fx, Reserved2);

    int32_t w = 0xdead, h = 0xbeef;
    HV(fx, GetEditorSize, &w, &h);
    EXPECT_GT(w, 0);
    EXPECT_EQ(h, 100);

    void* state = reinterpret_cast<void*>(0xdeadbeef);
    const int32_t size = HV(fx, GetState, &state);
    EXPECT_TRUE(size == 0 || size == 1040);

    // 2.0f lies beyond full scale and the outputs start at zero, so the byte comparison below
    // shows clipping, a 16-bit conversion or a skipped copy.
    float l[3] = {0.25f, -0.5f, 2.0f}, r[3] = {1.0f, -1.0f, 0.0f};
    float ol[3] = {}, orr[3] = {};
    float* in[2] = {l, r};
    float* out[2] = {ol, orr};
    HV(fx, Process, in, out, 3);
    EXPECT_EQ(0, memcmp(l, ol, sizeof l));
    EXPECT_EQ(0, memcmp(r, orr, sizeof r));

    Finish(fx);
}

TEST_F(EffectTest, NameIsQuillonWithoutADsp) {
    AudioEffect* fx = module.NewEffect();
    hv::String* out = reinterpret_cast<hv::String*>(0xdeadbeef);
    hv::String* name = HV(fx, GetName, &out);
    ASSERT_EQ(name, out);
    // The length leaves out the terminator: seven characters at indexes 0 to 6, then the zero
    // checked at `text[7]`.
    EXPECT_EQ(HV(name, GetLength), 7);
    const wchar_t* text = nullptr;
    // `GetText` answers the location it was given, whereas `GetName` above answers the object it
    // stored there.
    EXPECT_EQ(HV(name, GetText, &text), &text);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::wstring(text), L"Quillon");
    EXPECT_EQ(text[7], 0);
    EXPECT_REF(name, 1);
    EXPECT_EQ(HV(name, Release), 0);
    EXPECT_EQ(HV(fx, Release), 0);
}

struct InitCase {
    int32_t version;
    int32_t serviceAnswer;
    int32_t result;
    Calls calls;
};

TEST_F(EffectTest, InitChecksVersionAndService) {
    // The versions on both sides of 9980 fail before the host is touched, hence their empty call
    // lists. Answers 1 and -1 both fail, so success means exactly 0, not merely a non-negative
    // value.
    const InitCase cases[] = {
        {9979, 0, 0, {}},
        {9981, 0, 0, {}},
        {9980, 0, 1, {"host.AddRef", "host.GetService(1001)", "ui.GetMainWindow"}},
        {9980, 1, 0, {"host.AddRef", "host.GetService(1001)"}},
        {9980, -1, 0, {"host.AddRef", "host.GetService(1001)"}},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "version " << c.version << " answer " << c.serviceAnswer);
        log.Clear();
        // The fakes live through the whole loop; resetting the counts keeps a leak in one case
        // from failing the next.
        host.refs = 1;
        ui.refs = 1;
        host.answer = c.serviceAnswer;
        AudioEffect* fx = module.NewEffect();
        EXPECT_EQ(HV(fx, Init, 42, c.version, static_cast<hv::PluginHost*>(&host)), c.result);
        EXPECT_EQ(log.calls, c.calls);
        // The right version is enough for the effect to keep the host, even where `Init` then
        // answers 0, so the counts follow the version and not `result`.
        const bool tookHost = c.version == 9980;
        EXPECT_EQ(host.refs, tookHost ? 2 : 1);
        // The fake hands out its UI with a reference even when it answers a failure; the
        // effect still gives it back at destruction.
        EXPECT_EQ(ui.refs, tookHost ? 2 : 1);
        log.Clear();
        // No `Close` comes first: the last `Release` alone must give the references back, after a
        // failed `Init` too.
        EXPECT_EQ(HV(fx, Release), 0);
        EXPECT_EQ(host.refs, 1);
        EXPECT_EQ(ui.refs, 1);
        EXPECT_EQ(log.calls, tookHost ? Calls({"ui.Release", "host.Release"}) : Calls{});
    }
}

TEST_F(EffectTest, InitWithAServiceAnswerButNoServiceObject) {
    FakeHost empty{&log, nullptr};  // answers 0 but stores nothing
    AudioEffect* fx = module.NewEffect();
    EXPECT_EQ(HV(fx, Init, 0, 9980, static_cast<hv::PluginHost*>(&empty)), 1);
    // `Init` succeeds on the answer 0 alone, yet `ui.GetMainWindow` is absent because there is no
    // object to call it on.
    EXPECT_EQ(log.calls, Calls({"host.AddRef", "host.GetService(1001)"}));
    HV(fx, CreateEditor, nullptr);  // no host UI: nothing to build with
    Finish(fx);
    EXPECT_EQ(empty.refs, 1);
}

TEST_F(EffectTest, SecondInitGivesBackTheFirstReferences) {
    AudioEffect* fx = NewInitialisedEffect();
    // A separate log keeps the calls on the new pair out of `log`, which can then be compared with
    // exactly the two releases of the old pair.
    CallLog log2;
    FakeHostUI ui2{&log2};
    FakeHost host2{&log2, &ui2};
    log.Clear();
    EXPECT_EQ(HV(fx, Init, 1, 9980, static_cast<hv::PluginHost*>(&host2)), 1);
    EXPECT_EQ(log.calls, Calls({"ui.Release", "host.Release"}));
    EXPECT_EQ(host.refs, 1);
    EXPECT_EQ(ui.refs, 1);
    EXPECT_EQ(host2.refs, 2);
    EXPECT_EQ(ui2.refs, 2);
    // Must run while `host2` and `ui2` are in scope, as the effect still holds pointers to these
    // locals.
    Finish(fx);
    EXPECT_EQ(host2.refs, 1);
    EXPECT_EQ(ui2.refs, 1);
    EXPECT_EQ(log2.calls.back(), "host.Release");
}

TEST_F(EffectTest, CloseTwiceThenDestructionReleasesUIBeforeHost) {
    AudioEffect* fx = NewInitialisedEffect();
    HV(fx, SetBlockSize, 512);
    log.Clear();
    HV(fx, Close);
    HV(fx, Close);
    // `Close` leaves the host references alone; they go at destruction. The effect also has to
    // accept calls such as `SetBlockSize` after it.
    EXPECT_TRUE(log.calls.empty());
    HV(fx, SetBlockSize, 256);
    EXPECT_EQ(HV(fx, Release), 0);
    EXPECT_EQ(log.calls, Calls({"ui.Release", "host.Release"}));
}

TEST_F(EffectTest, SampleRatesNoIntHoldsAreHarmless) {
    AudioEffect* fx = NewInitialisedEffect();
    // Truncation turns 44100.9 into 44100 and both 0.5 and -0.9 into 0, while NaN, the infinities
    // and ±3e9 have no int value (the limit is 2147483647). The test passes if the calls return
    // and the count still reaches 0.
    const float rates[] = {44100.9f,
                           0.5f,
                           -0.9f,
                           std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           3e9f,
                           -3e9f};
    for (float r : rates) HV(fx, SetSampleRate, r);
    Finish(fx);
}

TEST_F(EffectTest, TwoLiveEffectsInBothOrders) {
    for (bool firstDiesFirst : {true, false}) {
        // Both effects take references on the same fakes, so `host.refs` goes from 1 to 3 and back
        // to 1 in a round. The survivor's `GetName` would reveal state torn down along with the
        // other effect.
        AudioEffect* a = NewInitialisedEffect();
        AudioEffect* b = NewInitialisedEffect();
        AudioEffect* first = firstDiesFirst ? a : b;
        AudioEffect* second = firstDiesFirst ? b : a;
        Finish(first);
        hv::String* name = nullptr;
        HV(second, GetName, &name);
        EXPECT_EQ(hv::Text(name), "Quillon");
        HV(name, Release);
        Finish(second);
    }
}

// The harness itself: a callee that leaves its arguments on the stack, and the
// misalignment a checked call asks for, are both seen.
int __cdecl CdeclTwo(int a, int b) {
    return a + b;
}
extern "C" uint32_t __stdcall hv_entry_esp();

TEST(HostViewTest, CheckedCallsSeeCallingConventionAndAlignment) {
    const uint32_t args[] = {2, 3};
    int32_t delta = 0;
    // The sum 2 + 3 = 5 shows that both arguments arrived; `delta` reports the stack difference
    // separately, and would be 0 for a callee that pops its own arguments.
    EXPECT_EQ(hv::hv_call_checked(reinterpret_cast<const void*>(CdeclTwo), 2, args, 0, &delta), 5u);
    EXPECT_EQ(delta, -8) << "a cdecl callee leaves its 8 bytes of arguments";
    // These are the four 4-byte positions within 16 bytes. Asking for 4, for example, must make
    // `esp + 8` a multiple of 16. The count of 0 means `args` is not pushed, so `delta` stays 0.
    for (int misalign : {0, 4, 8, 12}) {
        const uint32_t esp = hv::hv_call_checked(reinterpret_cast<const void*>(hv_entry_esp), 0,
                                                 args, misalign, &delta);
        EXPECT_EQ(delta, 0);
        // At entry esp + 4 is 16-byte aligned when nothing was asked for.
        EXPECT_EQ((esp + 4 + misalign) % 16, 0u) << misalign;
    }
}

}  // namespace
