/* kr_simd_vsx_kernel(count r3:r4, buffer r5): VSX pass loop of the Extended Instructions row.
 *
 * Arguments: r3:r4 = pass count (high:low, never 0), r5 = buffer (32 bytes).
 * Registers: vs0 = A (four big-endian singles, bytes 0-15), vs1 = B (bytes 16-31),
 *            r8 = 16 (offset of B).
 * Loop invariant: r3:r4 = passes still to run; vs0/vs1 hold A/B after the passes done so far.
 *            A pass is A = A + B; B = B * A; A = A + B; B = B * A (single precision, B first in
 *            the multiply, which decides the propagated NaN).
 * Preserved: everything the ABI asks; vs0/vs1 are f0/f1 (volatile), so no VRSAVE and no saves.
 * The body lives in simd_vsx_loop.h, which the 64-bit test assembles behind its own entry. */
        .machine power7
#include "ppc_asm.h"

KERNEL_BEGIN(kr_simd_vsx_kernel)
#include "simd_vsx_loop.h"
KERNEL_END(kr_simd_vsx_kernel)
