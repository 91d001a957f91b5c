/* kr_chase(ring, count): count dependent loads around a pointer-chase ring.
 *
 * Arguments: r3 = address of slot 0 of the ring, r5:r6 = count (high:low).
 * Result:    r3:r4 = byte offset of the slot reached from slot 0 (r3 = 0); 0 for a count of 0.
 *
 * On this target every 4-byte slot holds the address of the next slot, so one access is one lwz
 * whose address is the previous load's result.
 *
 * Register map: r3 = ring start, r4 = p (current slot), r5:r6 = accesses left, r0 = scratch.
 * Loop invariant: at .Lloop, p is the slot reached after (count - r5:r6) accesses and r5:r6 != 0.
 * Leaf function: no frame, touches only volatile registers and CR0; reads the ring, writes nothing.
 */
#include "ppc_asm.h"

KERNEL_BEGIN(kr_chase)
        or.     %r0,%r5,%r6
        mr      %r4,%r3
        beq     .Ldone                  # count 0: p stays at slot 0
.Lloop:
        lwz     %r4,0(%r4)              # p = *p
        countdown64 %r5,%r6,.Lloop
.Ldone:
        subf    %r4,%r3,%r4             # p - ring
        li      %r3,0
        blr
KERNEL_END(kr_chase)
