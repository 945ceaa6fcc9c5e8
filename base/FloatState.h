// The calling thread's floating-point state around calls into DSP code.
//
// DSP plug-ins change the rounding mode, precision and exception masks and often do not
// restore them. Every call into a DSP runs under the caller's state and inside a guard that
// puts the control words back afterwards, so nothing a DSP does reaches the host or the
// module's own conversions. Pending x87 exception flags are cleared before the control
// word is restored, so an unmasked exception a DSP raised cannot trap on the host's next
// x87 instruction. Optimised DSPs use MMX and often skip `emms`, which leaves every x87
// register tagged in use: a host's next x87 load would overflow the stack and compute NaN.
// `emms` empties it (tag word FFFF) at about no cost, and it is safe: no DSP entry returns
// a value on the x87 stack.
//
// Before the call, the x87 exception flags the caller left set are cleared. Ordinary host
// code leaves masked flags behind (a NaN compare sets the invalid flag, a division the
// precision flag); masked, they are harmless. But DSPs built with Delphi and older
// compilers load a control word of their own with exceptions unmasked, and then the
// host's stale flag is a pending exception: their very first x87 or MMX instruction would
// trap, as it never does in a Winamp thread, and the DSP would be stopped as faulted. The
// caller's x87 flags are therefore gone after a DSP call, where MXCSR's come back: putting
// x87 flags back takes an environment store and load (fnstenv, fldenv), which a host that
// keeps a flag set would pay on every block, and no x87 flag can trap the host once its
// own masks are back. SSE needs nothing of the kind: its flags never trap by themselves,
// only an instruction that raises an unmasked exception does.
//
// What it costs, per call, measured on a Zen 4 under Wine: reading MXCSR about 4 ns,
// writing it about 3 ns, reading the x87 status word about 3.5 ns, the x87 control word
// under 1 ns. So MXCSR is read once, before the call, and written back after it whatever
// the DSP did (reading it again to compare cost more than the write); its sticky exception
// flags come back as the caller had them. The x87 control word is read on both sides; the
// status word once before the call (the stale-flag test, with a clear only when a flag is
// set), and after it only when an exception can be pending: not when the DSP left the
// caller's own control word in place and that word masks every exception.
#pragma once

#include <xmmintrin.h>

#include <cstdint>

namespace float_state {

constexpr uint32_t kMxcsrAllMasked = 0x1F80;     // every SSE exception masked

inline uint16_t X87ControlWord() {
    uint16_t cw;
    __asm__ __volatile__("fnstcw %0" : "=m"(cw));
    return cw;
}

constexpr uint16_t kX87AllMasked = 0x3F;  // every x87 exception masked
constexpr uint16_t kX87Flags = 0x3F;      // the status word's exception flags

// Before a DSP call: clears the exception flags the caller left set, so that none is
// pending under a control word the DSP loads. A clear only when a flag is set.
inline void ClearStaleX87Flags() {
    uint16_t sw;
    __asm__ __volatile__("fnstsw %0" : "=a"(sw));
    if ((sw & kX87Flags) != 0) __asm__ __volatile__("fnclex");
}

// After a DSP call: an empty x87 stack, no pending x87 exception, and the given control
// words back.
inline void Restore(uint32_t mxcsr, uint16_t x87) {
    uint16_t cw;
    __asm__ __volatile__("fnstcw %0" : "=m"(cw));
    // An exception is pending only where a set flag is unmasked: under the caller's own
    // word with every exception masked, none can be.
    if (cw != x87 || (x87 & kX87AllMasked) != kX87AllMasked) {
        uint16_t sw;
        __asm__ __volatile__("fnstsw %0" : "=m"(sw));
        // Flags first: emms and the next x87 instruction would trap on a pending exception.
        if ((sw & kX87Flags) != 0) __asm__ __volatile__("fnclex");
    }
    __asm__ __volatile__("emms"
                         :
                         :
                         : "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
    if (cw != x87) __asm__ __volatile__("fldcw %0" : : "m"(x87));
    _mm_setcsr(mxcsr);
}

}  // namespace float_state

// Saves the state and clears stale x87 flags at construction, restores the state when the
// scope ends. [any thread]
class FloatStateGuard {
public:
    FloatStateGuard() : mxcsr_(_mm_getcsr()), x87_(float_state::X87ControlWord()) {
        float_state::ClearStaleX87Flags();
    }
    ~FloatStateGuard() { float_state::Restore(mxcsr_, x87_); }
    FloatStateGuard(const FloatStateGuard&) = delete;
    FloatStateGuard& operator=(const FloatStateGuard&) = delete;

private:
    const uint32_t mxcsr_;
    const uint16_t x87_;
};

// One block of Process: the caller's state read once, the conversions to 16 bits run with
// every SSE exception masked (a NaN or an overflow cannot trap on a host that unmasked
// some), the DSP runs under the caller's state, and the caller gets its state back. The
// conversions give the same samples under any rounding, flush-to-zero or
// denormals-are-zero setting; only the masks matter. The way back raises no exception.
// [audio thread]
class BlockFloatState {
public:
    BlockFloatState() : caller_(_mm_getcsr()), x87_(float_state::X87ControlWord()) {}
    ~BlockFloatState() { CallerMxcsr(); }
    BlockFloatState(const BlockFloatState&) = delete;
    BlockFloatState& operator=(const BlockFloatState&) = delete;

    // Before ConvertToS16: a write only when the caller left an exception unmasked.
    void ForConversions() {
        if ((caller_ & float_state::kMxcsrAllMasked) != float_state::kMxcsrAllMasked) {
            _mm_setcsr(caller_ | float_state::kMxcsrAllMasked);
            masked_ = true;
        }
    }
    // Before the DSP's sample entry: the caller's own state, without the x87 flags it left.
    void ForDsp() {
        CallerMxcsr();
        float_state::ClearStaleX87Flags();
    }
    // The caller's own MXCSR again, after the conversions.
    void CallerMxcsr() {
        if (masked_) {
            _mm_setcsr(caller_);
            masked_ = false;
        }
    }
    // After the sample entry, faulted or not.
    void AfterDsp() { float_state::Restore(caller_, x87_); }
    // The caller's own words, for a DSP that runs in another process under them.
    uint32_t CallerWords() const { return caller_; }
    uint16_t CallerX87() const { return x87_; }

private:
    const uint32_t caller_;
    const uint16_t x87_;
    bool masked_ = false;
};
