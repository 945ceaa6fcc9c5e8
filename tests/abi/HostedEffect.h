// Test fixture: one effect of the real Quillon.ae, made through GetEffect and initialised
// with the recording fakes, closed and released (count 0) after the test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "abi/FixtureLog.h"
#include "abi/HostFakes.h"
#include "hostview/Module.h"

namespace hv {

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
