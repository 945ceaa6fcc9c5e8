// Test fixture: one effect of the real Quillon.ae, made through GetEffect and initialised
// with the recording fakes, closed and released (count 0) after the test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "abi/FixtureLog.h"
#include "abi/HostFakes.h"
#include "hostview/Module.h"

namespace hv {

// One effect of the module, made and initialised with host objects of its own (its own
// log, editor controls and label), for tests that run several side by side. Its editor is
// destroyed, it is closed and its last reference given back (count 0) when it goes.
struct OwnedEffect {
    explicit OwnedEffect(Module& module);
    ~OwnedEffect() { Release(); }
    OwnedEffect(const OwnedEffect&) = delete;
    OwnedEffect& operator=(const OwnedEffect&) = delete;

    // Ends it now; nothing when it is gone already.
    void Release();
    void Restore(const std::wstring& path);

    CallLog log;
    FakeHostUI ui{&log};
    FakeHost host{&log, &ui};
    AudioEffect* fx = nullptr;
};

class HostedEffect : public testing::Test {
protected:
    static void SetUpTestSuite();
    // Resets the fixture DSPs' control block and makes `fx`.
    void SetUp() override;
    // Closes the editor, gives back the strings the fakes hold, then Finish(fx).
    void TearDown() override;

    // A new effect, Init with interface version 9980 and the fakes.
    AudioEffect* NewEffect();
    // DestroyEditor, Close and the last Release.
    void Finish(AudioEffect* e);
    // The text of the effect's state chunk, and its name.
    std::wstring StatePath(AudioEffect* e);
    std::wstring StatePath() { return StatePath(fx); }
    std::string Name(AudioEffect* e);

    static Module module;
    CallLog log;
    FakeHostUI ui{&log};
    FakeHost host{&log, &ui};
    AudioEffect* fx = nullptr;
};

}  // namespace hv
