/* uint64_t kr_physics(body *bodies, uint64_t count, uint64_t steps)
 *
 * Direct-sum gravity on the scalar FPU with separate multiply and add instructions (never fmadd).
 * Per step, for each body i in order: a = sum over j != i, in order, of d * f, where
 *   d = p_j - p_i,  r2 = (dx*dx + dy*dy) + dz*dz,  inv = 1 / sqrt(r2 + 0.0625),
 *   f = ((inv*inv)*inv) * m_j;
 * then v_i += a * dt. After all velocities, p += v * dt for every body. Returns the bit pattern of
 * the sum over bodies, in order, of ((vx + vy) + vz), or 0 for no bodies or no steps.
 * The pair j = i is skipped by running j over two ranges, [0, i) and (i, count). Constants are
 * single-precision numbers (exact) loaded with lfs. Square roots call libm: G3/G4 lack fsqrt.
 * body: x, y, z, mass, vx, vy, vz, pad (doubles, 64 bytes). The bodies must fit the 32-bit
 * address space, so count < 2^26 and only its low word is used past the zero test.
 *
 * Arguments: r3 bodies, r5:r6 count, r7:r8 steps (high:low).
 * Registers:  r31 bodies   r30 GOT (for sqrt@plt)   r29 end of the bodies   r28:r27 steps left
 *             r26 body i   r25 body j   r24 end of the current j range   r9, ctr position pass
 *             f31 xi  f30 yi  f29 zi   f28 ax  f27 ay  f26 az   f25 dx  f24 dy  f23 dz
 *             f22 0.0625   f21 1.0   f20 dt = 1/128   f19 0.0   f0-f7 scratch
 * Loop invariant: in .Lpair, f26-f28 hold the sum, in j order, of the terms of every j before r25
 * other than i; positions are not written until every velocity of the step is updated. Everything
 * that lives across a pair sits in r24-r31 / f19-f31, since each pair calls sqrt.
 * Preserved: r24-r31 and f19-f31 are saved in the frame.
 */
#include "ppc_asm.h"

        .machine ppc

        .section .rodata
        .align  2
.Lconst:
        .float  0.0, 0.0625, 0.0078125, 1.0     /* zero, softening, dt, one */

#define FRAME 160

KERNEL_BEGIN(kr_physics)
        or.     %r0,%r5,%r6
        beq     .Lnothing
        or.     %r0,%r7,%r8
        bne     .Lstart
.Lnothing:
        li      %r3,0
        li      %r4,0
        blr
.Lstart:
        frame_open FRAME
        save_gprs 24,16
        save_fprs 19,48
        mr      %r31,%r3
        slwi    %r29,%r6,6
        add     %r29,%r31,%r29
        mr      %r28,%r7
        mr      %r27,%r8
        load_got
        load_local_address %r9, .Lconst
        lfs     %f19,0(%r9)
        lfs     %f22,4(%r9)
        lfs     %f20,8(%r9)
        lfs     %f21,12(%r9)

.Lstep:
        mr      %r26,%r31
.Lbody:
        lfd     %f31,0(%r26)
        lfd     %f30,8(%r26)
        lfd     %f29,16(%r26)
        fmr     %f28,%f19
        fmr     %f27,%f19
        fmr     %f26,%f19
        mr      %r25,%r31                       /* first range: bodies before i */
        mr      %r24,%r26
.Lrange:
        cmplw   %r25,%r24
        bge     .Lrange_end
.Lpair:
        lfd     %f0,0(%r25)
        lfd     %f2,8(%r25)
        lfd     %f3,16(%r25)
        fsub    %f25,%f0,%f31
        fsub    %f24,%f2,%f30
        fsub    %f23,%f3,%f29
        fmul    %f0,%f25,%f25
        fmul    %f2,%f24,%f24
        fmul    %f3,%f23,%f23
        fadd    %f0,%f0,%f2
        fadd    %f0,%f0,%f3
        fadd    %f1,%f0,%f22
        bl      sqrt@plt
        fdiv    %f1,%f21,%f1                    /* inv */
        lfd     %f2,24(%r25)
        fmul    %f0,%f1,%f1
        fmul    %f0,%f0,%f1
        fmul    %f0,%f0,%f2                     /* f */
        fmul    %f2,%f25,%f0
        fmul    %f3,%f24,%f0
        fmul    %f4,%f23,%f0
        fadd    %f28,%f28,%f2
        fadd    %f27,%f27,%f3
        fadd    %f26,%f26,%f4
        addi    %r25,%r25,64
        cmplw   %r25,%r24
        blt     .Lpair
.Lrange_end:
        cmplw   %r24,%r29
        beq     .Lvelocity
        addi    %r25,%r26,64                    /* second range: bodies after i */
        mr      %r24,%r29
        b       .Lrange
.Lvelocity:
        lfd     %f0,32(%r26)
        lfd     %f2,40(%r26)
        lfd     %f3,48(%r26)
        fmul    %f28,%f28,%f20
        fmul    %f27,%f27,%f20
        fmul    %f26,%f26,%f20
        fadd    %f0,%f0,%f28
        fadd    %f2,%f2,%f27
        fadd    %f3,%f3,%f26
        stfd    %f0,32(%r26)
        stfd    %f2,40(%r26)
        stfd    %f3,48(%r26)
        addi    %r26,%r26,64
        cmplw   %r26,%r29
        blt     .Lbody

        mr      %r9,%r31
        subf    %r10,%r31,%r29
        srwi    %r10,%r10,6
        mtctr   %r10                            /* no call in this pass: ctr survives */
.Lmove:
        lfd     %f0,32(%r9)
        lfd     %f2,40(%r9)
        lfd     %f3,48(%r9)
        lfd     %f4,0(%r9)
        lfd     %f5,8(%r9)
        lfd     %f6,16(%r9)
        fmul    %f0,%f0,%f20
        fmul    %f2,%f2,%f20
        fmul    %f3,%f3,%f20
        fadd    %f4,%f4,%f0
        fadd    %f5,%f5,%f2
        fadd    %f6,%f6,%f3
        stfd    %f4,0(%r9)
        stfd    %f5,8(%r9)
        stfd    %f6,16(%r9)
        addi    %r9,%r9,64
        bdnz    .Lmove

        countdown64 %r28,%r27,.Lstep

        /* Checksum: two bodies per pass, the additions still strictly in body order. */
        fmr     %f1,%f19
        mr      %r9,%r31
        subf    %r10,%r31,%r29                  /* count * 64 */
        srwi.   %r11,%r10,7
        beq     .Lsum_odd
        mtctr   %r11
.Lsum_two:
        lfd     %f2,32(%r9)
        lfd     %f3,40(%r9)
        lfd     %f4,48(%r9)
        lfd     %f5,96(%r9)
        lfd     %f6,104(%r9)
        lfd     %f7,112(%r9)
        fadd    %f2,%f2,%f3
        fadd    %f5,%f5,%f6
        fadd    %f2,%f2,%f4
        fadd    %f5,%f5,%f7
        fadd    %f1,%f1,%f2
        fadd    %f1,%f1,%f5
        addi    %r9,%r9,128
        bdnz    .Lsum_two
.Lsum_odd:
        andi.   %r0,%r10,64
        beq     .Lsum_done
        lfd     %f2,32(%r9)
        lfd     %f3,40(%r9)
        lfd     %f4,48(%r9)
        fadd    %f2,%f2,%f3
        fadd    %f2,%f2,%f4
        fadd    %f1,%f1,%f2
.Lsum_done:
        stfd    %f1,8(%r1)
        lwz     %r3,8(%r1)
        lwz     %r4,12(%r1)

        restore_fprs 19,48
        restore_gprs 24,16
        frame_close FRAME
KERNEL_END(kr_physics)
