/* kr_compress(source r3, length r5:r6, table r7) -> estimate r3:r4
 *
 * One greedy single-probe LZ77 pass: clear the 65536-entry table (memset through the PLT), then
 * for each probed position p hash the big-endian word at p, take table[h] as the only candidate,
 * store p there, and on a match extend it byte by byte. Inputs of 15 bytes or less are not
 * scanned and estimate length + 1. Integer unit only.
 *
 * Register map (64-bit values are high:low pairs)
 *   r14 source            r15 table            r16:r17 length N      r18:r19 limit = N - 12
 *   r20:r21 p             r22:r23 literal_start                      r24:r25 cost
 *   r26 0x9E3779B1        r27 source + N       r28 3                 r30 GOT (memset call)
 *   r3 probe word, r4 table byte offset, r5 candidate, r6 candidate word, r7:r8 p - candidate,
 *   r9..r12, r0 and CTR: match extension and cost scratch
 *
 * Loop invariant at .Lprobe: p < N - 12, so the word at p and at least nine bytes beyond it lie
 * inside the input; every table entry is 0 or a position already probed, so the word at any
 * candidate can be loaded before the window test. cost covers everything before literal_start.
 * Comparisons of p against the limit use the sign of the 64-bit difference, exact for any length
 * below 2^63 (an input in a 32-bit address space is far shorter).
 *
 * Preserves r14-r31 (stmw/lmw) and LR; clobbers r0, r3-r12, CTR, XER, CR0, CR1. */

#include "ppc_asm.h"

        .machine ppc

KERNEL_BEGIN(kr_compress)
        frame_open 80
        save_gprs 14,8
        load_got
        mr      %r14,%r3
        mr      %r15,%r7
        mr      %r16,%r5
        mr      %r17,%r6
        mr      %r3,%r7
        li      %r4,0
        lis     %r5,4                   /* 65536 entries x 4 bytes */
        bl      memset@plt

        cmpwi   %r16,0
        bne     .Lscan
        cmplwi  %r17,15
        bgt     .Lscan
        addic   %r4,%r17,1              /* too short to scan: length + 1 */
        addze   %r3,%r16
        b       .Lreturn

.Lscan:
        addic   %r19,%r17,-12
        addme   %r18,%r16
        li      %r20,0
        li      %r21,0
        li      %r22,0
        li      %r23,0
        li      %r24,0
        li      %r25,0
        lis     %r26,0x9E3779B1@h
        ori     %r26,%r26,0x9E3779B1@l
        add     %r27,%r14,%r17
        li      %r28,3

        /* One probe step; the first probe, at p = 0, always happens. */
        .p2align 4
.Lprobe:
        lwzx    %r3,%r14,%r21           /* big-endian word at p; p need not be aligned */
        mullw   %r4,%r3,%r26
        rlwinm  %r4,%r4,18,14,29        /* (product >> 16) * 4 */
        lwzx    %r5,%r15,%r4            /* candidate */
        stwx    %r21,%r15,%r4           /* table[h] = p, match or not */
        lwzx    %r6,%r14,%r5
        cmplw   %r6,%r3
        beq-    .Lcandidate
.Lnext:
        addic   %r21,%r21,1
        addze   %r20,%r20
.Ltest:
        subfc   %r0,%r19,%r21
        subfe.  %r0,%r18,%r20           /* sign of p - limit */
        blt+    .Lprobe
        b       .Lfinish

        /* Same word: a match only if 1 <= p - candidate <= 65535. */
.Lcandidate:
        subfc   %r7,%r5,%r21
        addme.  %r8,%r20                /* high word of p - candidate: must be 0 */
        addi    %r9,%r7,-1
        cmplwi  %cr1,%r9,65534
        bne-    .Lnext
        bgt-    %cr1,.Lnext

        /* Extend from the fifth byte while p + L < N; at least nine bytes remain. */
        add     %r11,%r14,%r21          /* source + p */
        subf    %r9,%r11,%r27
        addi    %r9,%r9,-4
        mtctr   %r9
        add     %r10,%r14,%r5
        addi    %r10,%r10,3             /* lbzu pre-increments: one before byte 4 */
        addi    %r12,%r11,3
.Lextend:
        lbzu    %r6,1(%r10)
        lbzu    %r7,1(%r12)
        cmplw   %r6,%r7
        bne-    .Lmatched
        bdnz+   .Lextend
        addi    %r12,%r12,1             /* ran to the end of the input */
.Lmatched:
        subf    %r9,%r11,%r12           /* L */

        /* cost += 3 + lit + (lit > 14) + (L > 18), with lit = p - literal_start */
        subfc   %r7,%r23,%r21
        subfe   %r8,%r22,%r20
        addic   %r0,%r7,-15
        addme   %r0,%r8                 /* carry out = lit >= 15 */
        adde    %r25,%r25,%r7
        adde    %r24,%r24,%r8
        addic   %r0,%r9,-19             /* carry = L >= 19 */
        adde    %r25,%r25,%r28
        addze   %r24,%r24

        addc    %r21,%r21,%r9           /* p += L; literals restart here */
        addze   %r20,%r20
        mr      %r23,%r21
        mr      %r22,%r20
        b       .Ltest

        /* estimate = cost + (N - literal_start) + 1 */
.Lfinish:
        subfc   %r7,%r23,%r17
        subfe   %r8,%r22,%r16
        addc    %r25,%r25,%r7
        adde    %r24,%r24,%r8
        addic   %r4,%r25,1
        addze   %r3,%r24

.Lreturn:
        restore_gprs 14,8
        frame_close 80
KERNEL_END(kr_compress)
