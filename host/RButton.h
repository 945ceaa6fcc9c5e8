// A push button the host makes for the editor. Slots the module never calls are placeholders.
#pragma once

#include "framework/ARButtonListener.h"
#include "framework/RString.h"

class RButton : public RUnknown {
public:
    // Borrowed: the host takes its own reference if it keeps the string.
    virtual int32_t QUILLON_STDCALL SetText(RString* text) = 0;             // slot 3
    virtual void QUILLON_STDCALL Unused4() = 0;                             // slot 4
    virtual int32_t QUILLON_STDCALL SetPosition(int32_t x, int32_t y) = 0;  // slot 5
    virtual void QUILLON_STDCALL Unused6() = 0;                             // slot 6
    virtual void QUILLON_STDCALL Unused7() = 0;                             // slot 7
    virtual void QUILLON_STDCALL Unused8() = 0;                             // slot 8
    virtual void QUILLON_STDCALL Unused9() = 0;                             // slot 9
    virtual void QUILLON_STDCALL Unused10() = 0;                            // slot 10
    virtual void QUILLON_STDCALL Unused11() = 0;                            // slot 11
    virtual void QUILLON_STDCALL Unused12() = 0;                            // slot 12
    virtual int32_t QUILLON_STDCALL GetID() = 0;                            // slot 13
    virtual void QUILLON_STDCALL Unused14() = 0;                            // slot 14
    virtual void QUILLON_STDCALL Unused15() = 0;                            // slot 15
    // Borrowed: the listener lives until the button is released.
    virtual int32_t QUILLON_STDCALL SetListener(ARButtonListener* listener) = 0;  // slot 16
};
