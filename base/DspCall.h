// One call into a DSP library's code: its export, module getter, entries, or its start-up
// and shut-down inside LoadLibraryW and FreeLibrary.
//
// Each runs under the host's floating-point state, put back afterwards with the x87 stack
// empty (FloatStateGuard), and under the module's own exception frame (GuardedCall), so
// that nothing a DSP does to the float state, and no exception it leaves unhandled,
// reaches the host. [any thread]
#pragma once

#include "base/FloatState.h"
#include "base/GuardedCall.h"

// Runs `body()`, which calls into a DSP. False when the DSP faulted; the caller then stops
// calling that DSP.
template <class F>
bool CallIntoDsp(F&& body) {
    FloatStateGuard fp;
    return GuardedCall(body);
}
