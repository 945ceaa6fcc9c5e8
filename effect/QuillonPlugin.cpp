#include "effect/QuillonPlugin.h"

#include <new>

#include "framework/CRString.h"

QuillonPlugin* QuillonPlugin::Create() {
    return new (std::nothrow) QuillonPlugin();
}

QuillonPlugin::QuillonPlugin() {
    state_[0] = 0;
    AttachEffectToSlot();
}

QuillonPlugin::~QuillonPlugin() {
    DetachEffectFromSlot();
    FreeSamples();
}

int32_t QUILLON_STDCALL QuillonPlugin::Init(int32_t initValue, int32_t version,
                                            RPluginHost* host) {
    if (!ARPluginHelper::Init(initValue, version, host)) return 0;
    gDspSlot.mainWindow = hostUI_->GetMainWindow();
    return 1;
}

RString* QUILLON_STDCALL QuillonPlugin::GetName(RString** out) {
    RString* name;
    {
        SlotLock hold;
        DspModule* module = gDspSlot.module;
        name = module ? CRString::FromUtf8(module->description) : CRString::FromWide(L"Quillon");
    }
    *out = name;
    return name;
}

int32_t QUILLON_STDCALL QuillonPlugin::GetUniqueID() {
    return kQuillonUniqueID;
}

void QUILLON_STDCALL QuillonPlugin::SetSampleRate(float rate) {
    // Truncation toward zero; NaN fails both comparisons and keeps the old rate.
    if (rate >= -2147483648.0f && rate < 2147483648.0f) {
        sampleRate_ = static_cast<int32_t>(rate);
    }
}

void QUILLON_STDCALL QuillonPlugin::SetBlockSize(int32_t frames) {
    Grow(frames);
}

void QUILLON_STDCALL QuillonPlugin::Close() {
    {
        // Never free a library while another thread is inside its sample entry.
        SlotLock hold;
        UnloadModule();
    }
    FreeSamples();
}

void QuillonPlugin::FreeSamples() {
    delete[] samples_;
    samples_ = nullptr;
    capacity_ = 0;
}

void QuillonPlugin::Grow(int32_t frames) {
    if (frames <= capacity_) return;
    // A byte size past 32 bits cannot be had: buffer and capacity stay as they are.
    if (static_cast<uint64_t>(frames) * 4u > 0xFFFFFFFFu) return;
    FreeSamples();
    samples_ = new (std::nothrow) short[static_cast<size_t>(frames) * 2];
    // On failure the effect holds no buffer and capacity 0, so the invariant holds.
    if (samples_) capacity_ = frames;
}
