/* int __cdecl QuillonGuardedCall(void (__cdecl *body)(void*), void* context,
 *                                GuardFault* fault);
 *
 * Calls body(context) with a 32-bit SEH registration record at the head of the thread's
 * chain (fs:[0]). The record is extended past the two words the system reads:
 *
 *   +0  next record          +4  handler
 *   +8  our frame pointer    +12 where to report a fault (GuardFault*, may be 0)
 *
 * An exception that no frame above ours handles reaches QuillonGuardHandler on its
 * dispatch pass. The handler notes the code and address, has RtlUnwind run the unwind
 * handlers of the frames above ours (the callee's own) and make ours the head of the
 * chain, then lands on our own stack, just below the record, as if body had returned: the
 * dispatcher's frames below are abandoned, as an __except block does. Works for
 * non-continuable exceptions too, since nothing is continued. */
    .text
    .globl _QuillonGuardedCall
_QuillonGuardedCall:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    pushl 16(%ebp)              /* +12 fault report */
    pushl %ebp                  /* +8  frame pointer to land with */
    pushl $QuillonGuardHandler  /* +4  handler */
    pushl %fs:0                 /* +0  next */
    movl %esp, %fs:0
    pushl 12(%ebp)
    call *8(%ebp)               /* body(context), the caller removes the argument */
    addl $4, %esp
    movl $1, %eax
    jmp 1f
QuillonGuardLanding:
    /* esp is the record again; callee-saved registers come back from our own stack. */
    cld
    xorl %eax, %eax
1:  popl %ecx                   /* unlink the record */
    movl %ecx, %fs:0
    addl $12, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret

/* EXCEPTION_DISPOSITION __cdecl QuillonGuardHandler(EXCEPTION_RECORD* record,
 *     void* frame, CONTEXT* context, void* dispatcher) */
QuillonGuardHandler:
    movl 4(%esp), %eax
    testl $6, 4(%eax)           /* EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND */
    jnz 2f
    movl 8(%esp), %ebx          /* our record; we do not return, so ebx is ours */
    movl 12(%ebx), %edx
    testl %edx, %edx
    jz 3f
    movl (%eax), %ecx           /* ExceptionCode */
    movl %ecx, (%edx)
    movl 12(%eax), %ecx         /* ExceptionAddress */
    movl %ecx, 4(%edx)
3:  pushl %ebx
    pushl $0                    /* ReturnValue */
    pushl %eax                  /* ExceptionRecord */
    pushl $4f                   /* TargetIp: back here */
    pushl %ebx                  /* TargetFrame: unwind up to ours */
    call _RtlUnwind@16
4:  popl %ebx
    movl %ebx, %esp
    movl 8(%ebx), %ebp
    jmp QuillonGuardLanding
2:  movl $1, %eax               /* ExceptionContinueSearch: unwinding passes through */
    ret
