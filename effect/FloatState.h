// Saves the calling thread's floating-point control state (x87 control word and SSE
// MXCSR) and puts it back when the scope ends, with the x87 register stack empty.
//
// DSP plug-ins change the rounding mode, precision and exception masks and often do not
// restore them. Every call into a DSP runs inside one of these, so nothing a DSP does to
// the state reaches the host or the module's own conversions. Pending x87 exception flags
// are cleared before the control word is restored, so an unmasked exception a DSP raised
// cannot trap on the host's next x87 instruction. Optimised DSPs use MMX and often skip
// `emms`, which leaves every x87 register tagged in use: a host's next x87 load would
// overflow the stack and compute NaN. `emms` empties it (tag word FFFF) at about no cost,
// and it is safe: no DSP entry returns a value on the x87 stack.
class FloatStateGuard {
public:
    FloatStateGuard() {
        mxcsr_ = _mm_getcsr();
        __asm__ __volatile__("fnstcw %0" : "=m"(x87_));
    }
    // Writing the control registers costs more than reading them, and most DSPs leave them
    // alone: restore only what changed.
    ~FloatStateGuard() {
        uint16_t cw, sw;
        __asm__ __volatile__("fnstcw %0\n\tfnstsw %1" : "=m"(cw), "=m"(sw));
        // Flags first: emms and fldcw would trap on a pending unmasked exception.
        if ((sw & 0x3F) != 0) __asm__ __volatile__("fnclex");
        __asm__ __volatile__("emms"
                             :
                             :
                             : "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)",
                               "st(7)");
        if (cw != x87_) __asm__ __volatile__("fldcw %0" : : "m"(x87_));
        if (_mm_getcsr() != mxcsr_) _mm_setcsr(mxcsr_);
    }
    FloatStateGuard(const FloatStateGuard&) = delete;
    FloatStateGuard& operator=(const FloatStateGuard&) = delete;

private:
    uint32_t mxcsr_ = 0;
    uint16_t x87_ = 0;
};
