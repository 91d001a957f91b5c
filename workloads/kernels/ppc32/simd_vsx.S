/* kr_simd_vsx_kernel(count r3:r4, buffer r5): VSX pass loop of the Extended Instructions row.
 *
 * Arguments: r3:r4 = pass count (high:low, never 0), r5 = buffer (32 bytes).
 * Registers: vs0 = A (four big-endian singles, bytes 0-15), vs1 = B (bytes 16-31),
 *            r8 = 16 (offset of B).
 * Loop invariant: r3:r4 = passes still to run; vs0/vs1 hold A/B after the passes done so far.
 *            A pass is A = A + B; B = B * A; A = A + B; B = B * A (single precision, B first in
 *            the multiply, which decides the propagated NaN).
 * Preserved: everything the ABI asks; vs0/vs1 are f0/f1 (volatile), so no VRSAVE and no saves.
 *
 * Assembled by the 64-bit compiler as well, it adds a test-only ELFv1 entry that runs the same
 * loop body in 64-bit mode (counts below 2^32 only: there addic takes its carry from 64 bits). */
        .machine power7
#include "ppc_asm.h"

KERNEL_BEGIN(kr_simd_vsx_kernel)
.Lvsx_body:
        li      %r8,16
        lxvw4x  %vs0,0,%r5
        lxvw4x  %vs1,%r8,%r5
1:      xvaddsp %vs0,%vs0,%vs1
        xvmulsp %vs1,%vs1,%vs0
        xvaddsp %vs0,%vs0,%vs1
        xvmulsp %vs1,%vs1,%vs0
        addic   %r4,%r4,-1              /* 64-bit decrement: borrow into the high word */
        addme   %r3,%r3
        or.     %r0,%r3,%r4
        bne     1b
        stxvw4x %vs0,0,%r5
        stxvw4x %vs1,%r8,%r5
        blr
KERNEL_END(kr_simd_vsx_kernel)

#if defined(__powerpc64__)
/* vsx_kernel_test64(count r3, buffer r4): split the 64-bit count into r3:r4 and run the body. */
        .section ".opd","aw"
        .align  3
        .globl  vsx_kernel_test64
        .type   vsx_kernel_test64,@function
vsx_kernel_test64:
        .quad   .L.entry64, .TOC.@tocbase, 0
        .text
.L.entry64:
        mr      %r5,%r4
        rldicl  %r4,%r3,0,32
        srdi    %r3,%r3,32
        b       .Lvsx_body
        .size   vsx_kernel_test64,24
#endif

        .section .note.GNU-stack,"",@progbits
