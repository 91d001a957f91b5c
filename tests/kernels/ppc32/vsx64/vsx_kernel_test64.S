/* vsx_kernel_test64(count r3, buffer r4): test-only ELFv1 entry, assembled by the 64-bit compiler,
 * that splits the 64-bit count into the r3:r4 pair of the 32-bit ABI and falls into the very body
 * of kr_simd_vsx_kernel. Counts below 2^32 only: in 64-bit mode addic takes its carry from the
 * 64-bit sum. */
        .machine power7
#include "ppc_asm.h"

        .section ".opd","aw"
        .align  3
        .globl  vsx_kernel_test64
        .type   vsx_kernel_test64,@function
vsx_kernel_test64:
        .quad   .L.entry64, .TOC.@tocbase, 0
        .size   vsx_kernel_test64,24

        .text
        .align  4
.L.entry64:
        mr      %r5,%r4
        rldicl  %r4,%r3,0,32
        srdi    %r3,%r3,32
#include "simd_vsx_loop.h"

        .section .note.GNU-stack,"",@progbits
