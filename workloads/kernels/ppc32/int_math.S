/* kr_int_math(steps): the wide-integer mix on the 32-bit integer unit.
 *
 * Argument: r3:r4 = step count (high:low). Result: r3:r4 = x0 ^ x1 ^ x2 ^ x3, or 0 for no steps.
 *
 * Each 64-bit word is a (high, low) register pair. A product with K = 0xdeadbeef (which fits in
 * 32 bits) is low = mullw(l, K), high = mulhwu(l, K) + mullw(h, K); additions carry through
 * addc/adde. 64-bit shifts and the 33-bit rotation are built from 32-bit shifts of the halves,
 * using rlwimi to insert the bits that cross the word boundary. The two divisions per step are
 * calls of the compiler runtime's __udivdi3 (dividend r3:r4, divisor r5:r6, quotient r3:r4)
 * through the PLT with r30 = GOT: a dynamic link takes it from libgcc_s.so, which real machines
 * load far beyond the reach of a plain bl. Everything that lives across the calls is in
 * non-volatile registers.
 *
 * Register map (h:l):
 *   r21:r22 = x0 (u1 during a step)     r23:r24 = x1 (u2 during a step)
 *   r25:r26 = x2 (u3 during a step)     r27:r28 = x3 (u4 during a step)
 *   r29:r20 = steps left (high:low)     r30     = GOT      r31 = K
 *   t1 = r3:r4, t2 = r5:r6, t3 = r7:r8, t4 = r9:r10, r0/r11/r12 = high-half products
 * Loop invariant: at .Lstep, x0..x3 hold the words after (steps - r29:r20) steps and r29:r20 != 0.
 * Preserved: r20-r31 (saved in the frame, restored on return); CR2-CR4 are not touched.
 * Memory: only the kernel's own stack frame.
 */
#include "ppc_asm.h"

#define FRAME   64                      /* back chain, LR word for callees, r20-r31 at 16..63 */
#define SAVE_AT (FRAME - 12 * 4)

KERNEL_BEGIN(kr_int_math)
        or.     %r0,%r3,%r4
        bne     .Lstart
        li      %r3,0                   # no steps: checksum 0
        li      %r4,0
        blr
.Lstart:
        frame_open FRAME
        save_gprs 20,SAVE_AT
        mr      %r29,%r3
        mr      %r20,%r4
        load_got
        lis     %r31,0xdead
        ori     %r31,%r31,0xbeef
        lis     %r21,0x9e37             # x0 = 0x9e3779b97f4a7c15
        ori     %r21,%r21,0x79b9
        lis     %r22,0x7f4a
        ori     %r22,%r22,0x7c15
        lis     %r23,0xbf58             # x1 = 0xbf58476d1ce4e5b9
        ori     %r23,%r23,0x476d
        lis     %r24,0x1ce4
        ori     %r24,%r24,0xe5b9
        lis     %r25,0x94d0             # x2 = 0x94d049bb133111eb
        ori     %r25,%r25,0x49bb
        lis     %r26,0x1331
        ori     %r26,%r26,0x11eb
        lis     %r27,0x2545             # x3 = 0x2545f4914f6cdd1d
        ori     %r27,%r27,0xf491
        lis     %r28,0x4f6c
        ori     %r28,%r28,0xdd1d

.Lstep:
        # t1..t4 = x*K + addend. The independent multiplies go first so that their latency
        # overlaps; x*K mod 2^64 = (mulhwu(l,K) + mullw(h,K)) : mullw(l,K) since K < 2^32.
        mullw   %r4,%r22,%r31           # t1 = x0*K + x1
        mulhwu  %r3,%r22,%r31
        mullw   %r0,%r21,%r31
        mullw   %r6,%r24,%r31           # t2 = x1*K + x2
        mulhwu  %r5,%r24,%r31
        mullw   %r11,%r23,%r31
        mullw   %r8,%r26,%r31           # t3 = x2*K + x3
        mulhwu  %r7,%r26,%r31
        mullw   %r12,%r25,%r31
        add     %r3,%r3,%r0
        mullw   %r10,%r28,%r31          # t4 = x3*K + t1
        mulhwu  %r9,%r28,%r31
        mullw   %r0,%r27,%r31
        addc    %r4,%r4,%r24
        adde    %r3,%r3,%r23
        add     %r5,%r5,%r11
        addc    %r6,%r6,%r26
        adde    %r5,%r5,%r25
        add     %r7,%r7,%r12
        addc    %r8,%r8,%r28
        adde    %r7,%r7,%r27
        add     %r9,%r9,%r0
        addc    %r10,%r10,%r4
        adde    %r9,%r9,%r3

        # u1 = t1 ^ (t3 >> 29)
        srwi    %r0,%r7,29
        xor     %r21,%r3,%r0
        srwi    %r0,%r8,29
        rlwimi  %r0,%r7,3,0,28          # | t3h << 3
        xor     %r22,%r4,%r0

        # u2 = t2 ^ (t4 << 17)
        slwi    %r0,%r10,17
        xor     %r24,%r6,%r0
        slwi    %r0,%r9,17
        rlwimi  %r0,%r10,17,15,31       # | t4l >> 15
        xor     %r23,%r5,%r0

        # u3 = t3 ^ rotl64(u1, 33): swap the halves, then rotate the pair left by one
        srwi    %r0,%r21,31
        rlwimi  %r0,%r22,1,0,30         # (u1l << 1) | (u1h >> 31)
        xor     %r25,%r7,%r0
        srwi    %r0,%r22,31
        rlwimi  %r0,%r21,1,0,30         # (u1h << 1) | (u1l >> 31)
        xor     %r26,%r8,%r0

        # u4 = t4 ^ (u2 >> 7)
        srwi    %r0,%r23,7
        xor     %r27,%r9,%r0
        srwi    %r0,%r24,7
        rlwimi  %r0,%r23,25,0,6         # | u2h << 25
        xor     %r28,%r10,%r0

        # x0 = u1 + u3 / K; x2 = u3 stays in place
        mr      %r3,%r25
        mr      %r4,%r26
        li      %r5,0
        mr      %r6,%r31
        bl      __udivdi3@plt
        addc    %r22,%r22,%r4
        adde    %r21,%r21,%r3

        # x1 = u2 + u4 / K; x3 = u4 stays in place
        mr      %r3,%r27
        mr      %r4,%r28
        li      %r5,0
        mr      %r6,%r31
        bl      __udivdi3@plt
        addc    %r24,%r24,%r4
        adde    %r23,%r23,%r3

        countdown64 %r29,%r20,.Lstep

        xor     %r3,%r21,%r23
        xor     %r3,%r3,%r25
        xor     %r3,%r3,%r27
        xor     %r4,%r22,%r24
        xor     %r4,%r4,%r26
        xor     %r4,%r4,%r28
        restore_gprs 20,SAVE_AT
        frame_close FRAME
KERNEL_END(kr_int_math)
