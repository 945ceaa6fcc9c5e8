// Click listener the module hands to the host's buttons.
#pragma once

#include "framework/RUnknown.h"

class ARButtonListener : public RUnknown {
public:
    // [ui thread] The host reports a click with the clicked button's GetID value.
    virtual void QUILLON_STDCALL OnClick(int32_t id) = 0;  // slot 3
};
