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
// destructor. A stack overflow inside the body is survived too: the system spends the
// thread's guard page on it, and the C runtime's _resetstkoflw puts it back once the body's
// frames are gone, so that the next overflow on the thread (the host's own, or a DSP's) is
// an overflow again and not an access violation past the stack's end. [any thread]
#pragma once

#include <malloc.h>  // _resetstkoflw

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

constexpr uint32_t kStackOverflowCode = 0xC00000FD;  // STATUS_STACK_OVERFLOW

// Runs `body()` under the guard. True when it returned normally.
template <class F>
bool GuardedCall(F&& body, GuardFault* fault = nullptr) {
    using Body = typename std::remove_reference<F>::type;
    struct Thunk {
        static void __cdecl Run(void* p) { (*static_cast<Body*>(p))(); }
    };
    GuardFault local;
    GuardFault* report = fault ? fault : &local;
    if (QuillonGuardedCall(&Thunk::Run, &body, report) != 0) return true;
    // Back on the caller's frame, far above where the overflow happened: the guard page
    // can be made again.
    if (report->code == kStackOverflowCode) _resetstkoflw();
    return false;
}
