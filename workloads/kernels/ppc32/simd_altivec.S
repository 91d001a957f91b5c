/* kr_simd_altivec_kernel(count r3:r4, buffer r5): AltiVec pass loop of the Extended Instructions
 * row.
 *
 * Arguments: r3:r4 = pass count (high:low, never 0), r5 = buffer (16-byte aligned, 32 bytes).
 * Registers: v0 = A (words 0-3), v1 = B (words 4-7), r8 = 16 (offset of B), r6 = caller's VRSAVE,
 *            r7 = VRSAVE with v0/v1 marked live.
 * Loop invariant: r3:r4 = passes still to run; v0/v1 hold A/B after the passes done so far.
 *            A pass is A += B; B ^= A; A += B; B ^= A (word lanes, modulo 2^32).
 * Preserved: everything the ABI asks; v0, v1, r0, r6-r8 are volatile, VRSAVE is restored.
 * mfvrsave is illegal on a G3: only call this where AT_HWCAP has AltiVec. */
        .machine altivec
#include "ppc_asm.h"

KERNEL_BEGIN(kr_simd_altivec_kernel)
        mfvrsave %r6
        oris    %r7,%r6,0xc000
        mtvrsave %r7
        li      %r8,16
        lvx     %v0,0,%r5
        lvx     %v1,%r8,%r5
1:      vadduwm %v0,%v0,%v1
        vxor    %v1,%v1,%v0
        vadduwm %v0,%v0,%v1
        vxor    %v1,%v1,%v0
        countdown64 %r3,%r4,1b
        stvx    %v0,0,%r5
        stvx    %v1,%r8,%r5
        mtvrsave %r6
        blr
KERNEL_END(kr_simd_altivec_kernel)
