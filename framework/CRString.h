// The module's RString. Made only by the two factories; never changes afterwards.
#pragma once

#include "framework/CRUnknown.h"
#include "framework/RString.h"

class CRString : public CRUnknown, public RString {
public:
    // Each returns a string carrying one reference for the caller, or null only when
    // memory for the object itself ran out.
    // A null text gives a null text and length 0; a text MultiByteToWideChar refuses
    // gives the same.
    static RString* FromUtf8(const char* utf8);
    static RString* FromWide(const wchar_t* text);

    QUILLON_FORWARD_UNKNOWN
    const wchar_t** QUILLON_STDCALL GetText(const wchar_t** out) override;  // slot 3
    int32_t QUILLON_STDCALL GetLength() override;                           // slot 4

private:
    CRString(wchar_t* text, int32_t length) : text_(text), length_(length) {}
    ~CRString() override;

    wchar_t* const text_;  // owned; null or zero-terminated
    const int32_t length_;
};
