// Default implementation of every effect operation but the three RUnknown slots, which
// the concrete effect forwards to its CRUnknown part.
#pragma once

#include "framework/CRUnknown.h"
#include "framework/RAudioEffect.h"
#include "host/RHostUI.h"
#include "host/RPluginHost.h"

// The interface version Init accepts.
constexpr int32_t kHostInterfaceVersion = 9980;

class ARPluginHelper : public CRUnknown, public RAudioEffect {
public:
    int32_t QUILLON_STDCALL Init(int32_t initValue, int32_t version, RPluginHost* host) override;
    RString* QUILLON_STDCALL GetName(RString** out) override;
    int32_t QUILLON_STDCALL GetUniqueID() override;
    int32_t QUILLON_STDCALL QueryValue() override;
    int32_t QUILLON_STDCALL SupportsChannels(int32_t a, int32_t b) override;
    void QUILLON_STDCALL SetSampleRate(float rate) override;
    void QUILLON_STDCALL SetBlockSize(int32_t frames) override;
    void QUILLON_STDCALL CreateEditor(void* parent) override;
    void QUILLON_STDCALL GetEditorSize(int32_t* width, int32_t* height) override;
    void QUILLON_STDCALL DestroyEditor() override;
    void QUILLON_STDCALL SetState(const void* data, int32_t size) override;
    void QUILLON_STDCALL Reserved1() override;
    void QUILLON_STDCALL Process(float** in, float** out, int32_t frames) override;
    void QUILLON_STDCALL Reserved2() override;
    int32_t QUILLON_STDCALL GetState(void** out) override;
    void QUILLON_STDCALL Close() override;

protected:
    ARPluginHelper() = default;
    // Releases the host UI, then the host.
    ~ARPluginHelper() override;

    // Both filled by Init; each held with one reference.
    RHostUI* hostUI_ = nullptr;
    RPluginHost* host_ = nullptr;
    int32_t initValue_ = 0;  // stored by Init, otherwise unused

private:
    // Copies `frames` floats (none for 0 or fewer). [any thread]
    static void CopyChannel(float* out, const float* in, int32_t frames);
};
