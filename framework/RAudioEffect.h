// The effect interface the host drives, 19 slots in fixed order.
//
// Threads: Process runs on the host's audio thread; every other operation on the host's
// ui thread, possibly while a block is being processed.
#pragma once

#include "framework/RString.h"

class RPluginHost;

class RAudioEffect : public RUnknown {
public:
    // [ui thread] 1 on success, 0 on failure. `host` is borrowed; the effect takes its own
    // reference.
    virtual int32_t QUILLON_STDCALL Init(int32_t initValue, int32_t version,
                                         RPluginHost* host) = 0;  // slot 3
    // [any thread] Stores a new string in *out (caller releases) and returns it.
    virtual RString* QUILLON_STDCALL GetName(RString** out) = 0;                 // slot 4
    virtual int32_t QUILLON_STDCALL GetUniqueID() = 0;                           // slot 5
    virtual int32_t QUILLON_STDCALL QueryValue() = 0;                            // slot 6
    virtual int32_t QUILLON_STDCALL SupportsChannels(int32_t a, int32_t b) = 0;  // slot 7
    virtual void QUILLON_STDCALL SetSampleRate(float rate) = 0;                  // slot 8
    // Largest block to come, in frames.
    virtual void QUILLON_STDCALL SetBlockSize(int32_t frames) = 0;  // slot 9
    // [ui thread] `parent` is the host's and is only handed on to RHostUI.
    virtual void QUILLON_STDCALL CreateEditor(void* parent) = 0;                      // slot 10
    virtual void QUILLON_STDCALL GetEditorSize(int32_t* width, int32_t* height) = 0;  // slot 11
    virtual void QUILLON_STDCALL DestroyEditor() = 0;                                 // slot 12
    // [ui thread] `data` is the host's, read during the call only.
    virtual void QUILLON_STDCALL SetState(const void* data, int32_t size) = 0;  // slot 13
    virtual void QUILLON_STDCALL Reserved1() = 0;                               // slot 14
    // [audio thread] in[0]/out[0] left, in[1]/out[1] right, each `frames` floats.
    virtual void QUILLON_STDCALL Process(float** in, float** out, int32_t frames) = 0;  // slot 15
    virtual void QUILLON_STDCALL Reserved2() = 0;                                       // slot 16
    // [ui thread] Stores the address of the effect's own state bytes (valid while the effect
    // lives) and returns their size.
    virtual int32_t QUILLON_STDCALL GetState(void** out) = 0;  // slot 17
    virtual void QUILLON_STDCALL Close() = 0;                  // slot 18
};
