/*
 * Makes effects against the recording fakes and takes them down in a fixed order: editor
 * destroyed, strings held by the fakes given back, effect closed, last Release expected to return
 * 0. OwnedEffect does this with its own fakes, while the fixture's tests share one loaded module.
 */
#include "abi/HostedEffect.h"

namespace hv {

OwnedEffect::OwnedEffect(Module& module) {
    fx = module.NewEffect();
    EXPECT_EQ(HV(fx, Init, 0, 9980, static_cast<PluginHost*>(&host)), 1);
}

void OwnedEffect::Release() {
    if (!fx) return;
    HV(fx, DestroyEditor);
    ui.watch.ReleaseAll();
    HV(fx, Close);
    EXPECT_EQ(HV(fx, Release), 0);
    fx = nullptr;
}

void OwnedEffect::Restore(const std::wstring& path) {
    // Qualified because the member hides the free function of the same name.
    hv::Restore(fx, path);
}

Module HostedEffect::module;

void HostedEffect::SetUpTestSuite() {
    // The module is static and stays loaded, so a later suite on this fixture finds it ready.
    if (!module.dll) {
        ASSERT_TRUE(module.Load());
    }
}

void HostedEffect::SetUp() {
    ResetFixtureControl();
    fx = NewEffect();
}

void HostedEffect::TearDown() {
    // Null when a test has ended the effect itself and cleared `fx`.
    if (fx) {
        HV(fx, DestroyEditor);
        ui.watch.ReleaseAll();
        Finish(fx);
        fx = nullptr;
    }
    ResetFixtureControl();
}

AudioEffect* HostedEffect::NewEffect() {
    AudioEffect* e = module.NewEffect();
    EXPECT_EQ(HV(e, Init, 0, 9980, static_cast<PluginHost*>(&host)), 1);
    return e;
}

void HostedEffect::Finish(AudioEffect* e) {
    HV(e, DestroyEditor);
    HV(e, Close);
    EXPECT_EQ(HV(e, Release), 0);
}

std::wstring HostedEffect::StatePath(AudioEffect* e) {
    void* state = nullptr;
    EXPECT_EQ(HV(e, GetState, &state), 1040);
    return state ? static_cast<const wchar_t*>(state) : L"";
}

std::string HostedEffect::Name(AudioEffect* e) {
    String* s = nullptr;
    HV(e, GetName, &s);
    std::string text = Text(s);
    HV(s, Release);
    return text;
}

}  // namespace hv
