/* kr_simd_ps_kernel(count r3:r4, buffer r5): paired-single pass loop of the Extended Instructions
 * row (750CL-class processors).
 *
 * Arguments: r3:r4 = pass count (high:low, never 0), r5 = buffer (32 bytes; 16-31 untouched).
 * Registers: f0 = A (ps0/ps1 = singles at bytes 0/4), f1 = B (singles at bytes 8/12).
 * Loop invariant: r3:r4 = passes still to run; f0/f1 hold A/B after the passes done so far.
 *            A pass is A = A + B; B = B * A; A = A + B; B = B * A (both halves, B first in the
 *            multiply).
 * Quantized loads and stores use GQR0, which the OS keeps at 0 (plain single, no scaling); it is
 * neither read nor set here. Preserved: everything the ABI asks; f0, f1, r0 are volatile. */
        .machine "750cl"
#include "ppc_asm.h"

KERNEL_BEGIN(kr_simd_ps_kernel)
        psq_l   %f0,0(%r5),0,0
        psq_l   %f1,8(%r5),0,0
1:      ps_add  %f0,%f0,%f1
        ps_mul  %f1,%f1,%f0
        ps_add  %f0,%f0,%f1
        ps_mul  %f1,%f1,%f0
        countdown64 %r3,%r4,1b
        psq_st  %f0,0(%r5),0,0
        psq_st  %f1,8(%r5),0,0
        blr
KERNEL_END(kr_simd_ps_kernel)
