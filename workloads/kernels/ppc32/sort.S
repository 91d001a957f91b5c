/* kr_sort(keys r3, n r5:r6) -> hash r3:r4
 *
 * Heapsort of n unsigned 32-bit keys in place (max-heap, children of i at 2i + 1 and 2i + 2),
 * then h = rotr64(h, 7) ^ key; h += key over the sorted keys, one key per step. Sift rules: the
 * right child only if it is strictly greater (ties go left), stop when the child is not strictly
 * greater than the sifted key, both stores at every level. Fewer than two keys are only hashed.
 * Integer unit only; no calls, no unrolling.
 *
 * Register map (64-bit indices are high:low pairs)
 *   r31 keys     r29:r30 n     r27:r28 build index i, then the heap size
 *   sift_down:   r5:r6 pos and r7:r8 size in; r9:r10 m = size - 1; r11:r12 child c;
 *                r7:r8 d = m - c; r3 &keys[pos]; r4 &keys[c]; r5 v; r6 key at c; r0 key at c + 1
 *   hash:        r3:r4 h, r9 key pointer, r5:r6 rotated h, r0 key, CTR keys left
 *
 * Sift invariant at the top of a level: c = 2 pos + 1 <= m, r3 points at keys[pos] (which holds
 * the previous level's child key or v), v is the key being sifted, and d = m - c >= 0, so d = 0
 * means c is the last key and has no right sibling. Index tests use the sign of 64-bit
 * differences, exact for any n below 2^63; the hash counts keys in CTR, and n keys in a 32-bit
 * address space never exceed 2^30.
 *
 * Preserves r27-r31 (stmw/lmw); clobbers r0, r3-r12, CTR, XER, CR0. */

#include "ppc_asm.h"

        .machine ppc

/* Sift keys[pos] down within size keys; pos r5:r6, size r7:r8, 2 pos + 1 < size. */
.macro sift_down
        addic   %r10,%r8,-1
        addme   %r9,%r7                 /* m = size - 1 */
        addc    %r12,%r6,%r6
        adde    %r11,%r5,%r5
        ori     %r12,%r12,1             /* c = 2 pos + 1 */
        slwi    %r0,%r6,2
        add     %r3,%r31,%r0
        lwz     %r5,0(%r3)              /* v */
        subfc   %r8,%r12,%r10
        subfe   %r7,%r11,%r9            /* d = m - c */
1:      slwi    %r0,%r12,2
        add     %r4,%r31,%r0
        lwz     %r6,0(%r4)
        or.     %r0,%r8,%r7
        beq-    2f                      /* c is the last key: no right child */
        lwz     %r0,4(%r4)
        cmplw   %r0,%r6
        bgt-    3f                      /* right child strictly greater */
2:      cmplw   %r6,%r5
        ble-    4f                      /* child not greater than v: stop */
        stw     %r6,0(%r3)
        stw     %r5,0(%r4)
        mr      %r3,%r4
        addc    %r12,%r12,%r12
        adde    %r11,%r11,%r11
        ori     %r12,%r12,1             /* c = 2c + 1 */
        subfc   %r8,%r12,%r10
        subfe.  %r7,%r11,%r9
        bge+    1b                      /* c <= m: another level */
        b       4f
3:      cmplw   %r0,%r5
        ble-    4f
        stw     %r0,0(%r3)
        stw     %r5,4(%r4)
        addi    %r3,%r4,4
        addc    %r12,%r12,%r12
        adde    %r11,%r11,%r11
        addic   %r12,%r12,3             /* c = 2(c + 1) + 1 */
        addze   %r11,%r11
        subfc   %r8,%r12,%r10
        subfe.  %r7,%r11,%r9
        bge+    1b
4:
.endm

KERNEL_BEGIN(kr_sort)
        leaf_frame_open 32
        save_gprs 27,12
        mr      %r31,%r3
        mr      %r29,%r5
        mr      %r30,%r6
        cmpwi   %r29,0
        bne     .Lbuild_start
        cmplwi  %r30,2
        blt     .Lhash

        /* Build the heap: i = n/2 - 1 down to 0, each sifted within all n keys. */
.Lbuild_start:
        srwi    %r28,%r30,1
        rlwimi  %r28,%r29,31,0,0
        srwi    %r27,%r29,1
        addic   %r28,%r28,-1
        addme   %r27,%r27
.Lbuild:
        mr      %r5,%r27
        mr      %r6,%r28
        mr      %r7,%r29
        mr      %r8,%r30
        sift_down
        or.     %r0,%r27,%r28
        addic   %r28,%r28,-1
        addme   %r27,%r27
        bne+    .Lbuild

        /* size = n - 1; swap keys 0 and size; until size = 1: sift 0, size -= 1, swap again. */
        addic   %r28,%r30,-1
        addme   %r27,%r29
.Lsort:
        slwi    %r0,%r28,2
        lwz     %r9,0(%r31)
        lwzx    %r10,%r31,%r0
        stw     %r10,0(%r31)
        stwx    %r9,%r31,%r0
        xori    %r0,%r28,1
        or.     %r0,%r0,%r27
        beq-    .Lhash
        li      %r5,0
        li      %r6,0
        mr      %r7,%r27
        mr      %r8,%r28
        sift_down
        addic   %r28,%r28,-1
        addme   %r27,%r27
        b       .Lsort

.Lhash:
        li      %r3,0
        li      %r4,0
        or.     %r0,%r29,%r30
        beq-    .Ldone
        mtctr   %r30
        addi    %r9,%r31,-4
        .p2align 4
.Lhash_step:
        lwzu    %r0,4(%r9)
        srwi    %r5,%r3,7
        rlwimi  %r5,%r4,25,0,6          /* high word of rotr(h, 7) */
        srwi    %r6,%r4,7
        rlwimi  %r6,%r3,25,0,6          /* low word */
        xor     %r6,%r6,%r0
        addc    %r4,%r6,%r0
        addze   %r3,%r5
        bdnz+   .Lhash_step

.Ldone:
        restore_gprs 27,12
        leaf_frame_close 32
KERNEL_END(kr_sort)
