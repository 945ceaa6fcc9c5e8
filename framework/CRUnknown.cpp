/*
 * Counts references atomically, so threads may share an object, and offers no other interfaces.
 */
#include "framework/CRUnknown.h"

#include <windows.h>

int32_t QUILLON_STDCALL CRUnknown::QueryInterface(QuillonIID, void**) {
    return kQuillonNoInterface;
}

int32_t QUILLON_STDCALL CRUnknown::AddRef() {
    return InterlockedIncrement(&count_);
}

int32_t QUILLON_STDCALL CRUnknown::Release() {
    // Kept locally because the member is gone after deletion.
    const long after = InterlockedDecrement(&count_);
    if (after == 0) delete this;
    return after;
}
