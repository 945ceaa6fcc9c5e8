// Calls into foreign code under the calling thread's own structured exception frame.
//
// A Winamp DSP is old third-party code running inside the host's process. An exception it
// does not handle itself (an access violation, a division by zero, an illegal instruction,
// a floating-point trap it unmasked, any raised exception) would otherwise travel up into
// the host and end the session. GuardedCall registers a 32-bit SEH record (the chain at
// fs:[0]) around one call. An exception that reaches it runs the unwind handlers of the
// frames above it (the DSP's own), and the call returns false on the caller's stack as if
// the body had returned. Exceptions the body handles itself never reach it.
//
// Only the calling thread's frame is used, never a process-wide handler, so the host's own
// exceptions stay the host's. Costs one record pushed and popped per call.
//
// The body's frames are abandoned after a fault: it must own nothing that needs a
// destructor. A stack overflow inside the body is not survived (the guard page is spent).
// [any thread]
#pragma once

#include <cstdint>
#include <type_traits>

// What ended a guarded call: the exception code and where it was raised.
struct GuardFault {
    uint32_t code = 0;
    const void* address = nullptr;
};

extern "C" {
// Calls body(context) under a registration record. Returns 1 when it returned, 0 when an
// exception ended it (then `fault`, if not null, says which). In GuardedCall.S.
int __cdecl QuillonGuardedCall(void(__cdecl* body)(void*), void* context, GuardFault* fault);
}

// Runs `body()` under the guard. True when it returned normally.
template <class F>
bool GuardedCall(F&& body, GuardFault* fault = nullptr) {
    using Body = typename std::remove_reference<F>::type;
    struct Thunk {
        static void __cdecl Run(void* p) { (*static_cast<Body*>(p))(); }
    };
    return QuillonGuardedCall(&Thunk::Run, &body, fault) != 0;
}
