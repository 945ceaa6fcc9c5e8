// The host's user-interface service (service 1001). The effect holds one reference from
// Init until it is destroyed.
#pragma once

#include <windows.h>

#include "host/RButton.h"
#include "host/RLabel.h"

class RHostUI : public RUnknown {
public:
    // [ui thread] Stores a new button in *out, one reference for the caller.
    virtual int32_t QUILLON_STDCALL CreateButton(void* parent, RButton** out) = 0;  // slot 3
    // [ui thread] Stores a new label in *out, one reference for the caller; `zero` is always 0.
    virtual int32_t QUILLON_STDCALL CreateLabel(void* parent, int32_t zero, RLabel** out) = 0;  // 4
    virtual void QUILLON_STDCALL Unused5() = 0;  // slot 5
    virtual void QUILLON_STDCALL Unused6() = 0;  // slot 6
    virtual void QUILLON_STDCALL Unused7() = 0;  // slot 7
    virtual void QUILLON_STDCALL Unused8() = 0;  // slot 8
    // [ui thread] The window that owns the editor's file dialog.
    virtual HWND QUILLON_STDCALL GetWindowHandle(void* parent) = 0;  // slot 9
    // [ui thread] The host's main window; parent of every DSP module loaded later.
    virtual HWND QUILLON_STDCALL GetMainWindow() = 0;  // slot 10
    virtual void QUILLON_STDCALL Unused11() = 0;       // slot 11
    // [ui thread] Called with the slot lock held: must not wait for a Process call.
    virtual int32_t QUILLON_STDCALL NotifyChanged() = 0;  // slot 12
};
