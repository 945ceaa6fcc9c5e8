// Reference-counted base of every object the module creates.
//
// A concrete class derives from CRUnknown first and from one interface second. Both
// bases carry the three RUnknown slots; QUILLON_FORWARD_UNKNOWN makes the class's
// own overriders forward to CRUnknown, so the second interface's slots 0 to 2 (reached
// through a this-adjusting thunk) and CRUnknown's share one count.
#pragma once

#include "framework/RUnknown.h"

class CRUnknown : public RUnknown {
public:
    CRUnknown() = default;
    CRUnknown(const CRUnknown&) = delete;
    CRUnknown& operator=(const CRUnknown&) = delete;

    int32_t QUILLON_STDCALL QueryInterface(QuillonIID iid, void** out) override;  // slot 0
    int32_t QUILLON_STDCALL AddRef() override;                                    // slot 1
    int32_t QUILLON_STDCALL Release() override;                                   // slot 2

    // Slot 3 of CRUnknown's own table; never reached by the host, which only sees second
    // interfaces. Release destroys through it.
    virtual ~CRUnknown() = default;

private:
    // Starts at 1: the first reference belongs to whoever made the object.
    volatile long count_ = 1;
};

// Declares a concrete class's RUnknown overriders as forwards to its CRUnknown part.
#define QUILLON_FORWARD_UNKNOWN                                                   \
    int32_t QUILLON_STDCALL QueryInterface(QuillonIID iid, void** out) override { \
        return CRUnknown::QueryInterface(iid, out);                               \
    }                                                                             \
    int32_t QUILLON_STDCALL AddRef() override {                                   \
        return CRUnknown::AddRef();                                               \
    }                                                                             \
    int32_t QUILLON_STDCALL Release() override {                                  \
        return CRUnknown::Release();                                              \
    }
