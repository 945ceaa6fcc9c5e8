/*
 * Supplies neutral defaults for an effect: it passes stereo audio through unchanged, keeps no
 * state and ignores editor and format calls. Init acquires the host references that the destructor
 * gives back, so a derived class can use them in between once Init has returned 1.
 */
#include "framework/ARPluginHelper.h"

#include "framework/CRString.h"

#include <cstring>

void ARPluginHelper::CopyChannel(float* out, const float* in, int32_t frames) {
    // Bit-for-bit, no float arithmetic (NaN payloads survive). memmove keeps in-place
    // processing (out == in) intact; chunks keep each byte count within 32 bits.
    constexpr int32_t kChunk = 0x10000000;
    while (frames > 0) {
        const int32_t n = frames < kChunk ? frames : kChunk;
        // The largest piece is 0x10000000 floats, or 0x40000000 bytes.
        memmove(out, in, static_cast<size_t>(n) * sizeof(float));
        out += n;
        in += n;
        frames -= n;
    }
}

ARPluginHelper::~ARPluginHelper() {
    if (hostUI_) hostUI_->Release();
    if (host_) host_->Release();
}

int32_t QUILLON_STDCALL ARPluginHelper::Init(int32_t initValue, int32_t version,
                                             RPluginHost* host) {
    // A version mismatch returns before anything changes, so references from an earlier Init stay
    // held.
    if (version != kHostInterfaceVersion) return 0;
    // A second Init gives back what the first one took before storing the new references.
    if (hostUI_) {
        hostUI_->Release();
        hostUI_ = nullptr;
    }
    if (host_) host_->Release();
    initValue_ = initValue;
    host_ = host;
    if (host_) host_->AddRef();
    if (!host_) return 0;
    // Starts null so that hostUI_ stays null, and is skipped on release, if the service call fills
    // in nothing.
    void* ui = nullptr;
    const int32_t answer = host_->GetService(kHostUIService, &ui);
    hostUI_ = static_cast<RHostUI*>(ui);
    // GetService reports success as 0, while Init reports it as 1.
    return answer == 0 ? 1 : 0;
}

// The caller receives one reference, through out and as the result alike; both are null when
// memory runs out.
RString* QUILLON_STDCALL ARPluginHelper::GetName(RString** out) {
    *out = CRString::FromWide(L"Unknown Effect");
    return *out;
}

int32_t QUILLON_STDCALL ARPluginHelper::GetUniqueID() {
    return 1000;
}

int32_t QUILLON_STDCALL ARPluginHelper::QueryValue() {
    return 1;
}

// Two in and two out is the only layout accepted, matching the two channels Process touches.
int32_t QUILLON_STDCALL ARPluginHelper::SupportsChannels(int32_t a, int32_t b) {
    return (a == 2 && b == 2) ? 1 : 0;
}

void QUILLON_STDCALL ARPluginHelper::SetSampleRate(float) {}

void QUILLON_STDCALL ARPluginHelper::SetBlockSize(int32_t) {}

void QUILLON_STDCALL ARPluginHelper::CreateEditor(void*) {}

void QUILLON_STDCALL ARPluginHelper::GetEditorSize(int32_t* width, int32_t* height) {
    *width = 200;
    *height = 100;
}

void QUILLON_STDCALL ARPluginHelper::DestroyEditor() {}

void QUILLON_STDCALL ARPluginHelper::SetState(const void*, int32_t) {}

void QUILLON_STDCALL ARPluginHelper::Reserved1() {}

void QUILLON_STDCALL ARPluginHelper::Process(float** in, float** out, int32_t frames) {
    CopyChannel(out[0], in[0], frames);
    CopyChannel(out[1], in[1], frames);
}

void QUILLON_STDCALL ARPluginHelper::Reserved2() {}

// Leaves the out pointer unset; the 0 says there are no state bytes to read.
int32_t QUILLON_STDCALL ARPluginHelper::GetState(void**) {
    return 0;
}

void QUILLON_STDCALL ARPluginHelper::Close() {}
