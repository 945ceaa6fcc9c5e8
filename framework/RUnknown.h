// Base interface of every object that crosses the host boundary.
// COM layout: one table of operations, `this` first on the stack, callee pops (stdcall).
#pragma once

#include "framework/AbiTypes.h"

class RUnknown {
public:
    // [any thread] Never answers an interface: returns kQuillonNoInterface and leaves *out as it
    // was.
    virtual int32_t QUILLON_STDCALL QueryInterface(QuillonIID iid, void** out) = 0;  // slot 0
    // [any thread] Atomic; returns the count after the increment.
    virtual int32_t QUILLON_STDCALL AddRef() = 0;  // slot 1
    // [any thread] Atomic; returns the count after the decrement, destroying the object at 0.
    virtual int32_t QUILLON_STDCALL Release() = 0;  // slot 2
};
