// Immutable UTF-16 string handed across the boundary. Whoever receives one releases it.
#pragma once

#include "framework/RUnknown.h"

class RString : public RUnknown {
public:
    // [any thread] Writes the text pointer (may be null) into *out and returns out. The
    // text is borrowed, valid while the caller holds a reference to the string.
    virtual const wchar_t** QUILLON_STDCALL GetText(const wchar_t** out) = 0;  // slot 3
    // [any thread] Length in UTF-16 units, terminator excluded; 0 for a null text.
    virtual int32_t QUILLON_STDCALL GetLength() = 0;  // slot 4
};
