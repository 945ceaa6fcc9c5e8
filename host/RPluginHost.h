// The host object handed to Init. Owned by the host; the effect holds one reference.
#pragma once

#include "framework/RUnknown.h"

// Service identifier of RHostUI.
constexpr int32_t kHostUIService = 1001;

class RPluginHost : public RUnknown {
public:
    // [ui thread] Stores the service's object in *out with one reference for the caller;
    // 0 on success.
    virtual int32_t QUILLON_STDCALL GetService(int32_t id, void** out) = 0;  // slot 3
};
