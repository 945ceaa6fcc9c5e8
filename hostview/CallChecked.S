/* uint32_t __cdecl hv_call_checked(const void* fn, int argc, const uint32_t* argv,
 *                                  int misalign, int32_t* delta);
 * Calls fn with argc 32-bit arguments pushed right to left, on a stack that is 16-byte
 * aligned at the call instruction and then lowered by `misalign` bytes. Writes into
 * *delta how far the stack pointer after the return is from where it was before the
 * arguments were pushed: 0 when the callee removed exactly its arguments (stdcall).
 * Returns the callee's eax. */
    .text
    .globl _hv_call_checked
_hv_call_checked:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 12(%ebp), %ecx
    movl 16(%ebp), %esi
    andl $-16, %esp
    leal (,%ecx,4), %eax
    negl %eax
    andl $15, %eax
    subl %eax, %esp
    subl 20(%ebp), %esp
    movl %esp, %edi
    movl %ecx, %edx
1:  testl %edx, %edx
    jz 2f
    decl %edx
    pushl (%esi,%edx,4)
    jmp 1b
2:  call *8(%ebp)
    movl %esp, %ecx
    subl %edi, %ecx
    movl 24(%ebp), %edx
    movl %ecx, (%edx)
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret

/* uintptr_t __stdcall hv_entry_esp(void): the stack pointer at its own entry. */
    .globl _hv_entry_esp@0
_hv_entry_esp@0:
    movl %esp, %eax
    ret
