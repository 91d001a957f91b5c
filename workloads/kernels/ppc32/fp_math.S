/* uint64_t kr_fp_math(uint64_t steps)
 *
 * The floating-point chain on the scalar FPU: per step every value is clamped with a separate
 * multiply and add (two roundings) and a compare against 2.0, then
 *   d = sqrt(a) + d,  c = max(|c + sqrt(b)|, 1.0),  a += 1/(d + 1),  b += 1/(c + 1),
 * which is the chain's s and m written straight into d and c (their only later use). Returns the
 * bit pattern of ((a + b) + d) + c, or 0 for 0 steps. Constants and starting values are
 * single-precision numbers (all exact) loaded with lfs. Square roots call libm: G3/G4 lack fsqrt.
 *
 * Arguments: r3:r4 steps (high:low).
 * Registers:  r28:r29 steps left   r30 GOT (for sqrt@plt)
 *             f31 a  f30 b  f29 c  f28 d
 *             f27 1.0625  f26 2^-10  f25 2.0  f24 1.0      f0, f1 scratch / sqrt argument
 * Loop invariant: at the top of .Lstep, r28:r29 > 0 steps remain and a, b, c, d hold the state
 * after the steps done so far; they live in f24-f31 because every step calls sqrt twice.
 * Preserved: r28-r31 and f24-f31 are saved in the frame; cr0, cr1, cr6, cr7 (volatile) are used.
 */
#include "ppc_asm.h"

        .machine ppc

        .section .rodata
        .align  2
.Lconst:
        .float  1.0625, 0.0009765625, 2.0, 1.0      /* clamp scale, bias, ceiling; 1.0 */
        .float  1.5, 2.5, 0.5, 3.5                  /* starting a, b, c, d */

#define FRAME 96

KERNEL_BEGIN(kr_fp_math)
        or.     %r0,%r3,%r4
        beqlr                                   /* 0 steps: r3:r4 is already 0 */
        frame_open FRAME
        save_gprs 28,16
        save_fprs 24,32
        mr      %r28,%r3
        mr      %r29,%r4
        load_got
        load_local_address %r9, .Lconst
        lfs     %f27,0(%r9)
        lfs     %f26,4(%r9)
        lfs     %f25,8(%r9)
        lfs     %f24,12(%r9)
        lfs     %f31,16(%r9)
        lfs     %f30,20(%r9)
        lfs     %f29,24(%r9)
        lfs     %f28,28(%r9)

.Lstep:
        /* v = v * 1.0625 + 2^-10; v = v < 2.0 ? v : 2.0 -- the four clamps are independent */
        fmul    %f31,%f31,%f27
        fmul    %f30,%f30,%f27
        fmul    %f29,%f29,%f27
        fmul    %f28,%f28,%f27
        fadd    %f31,%f31,%f26
        fadd    %f30,%f30,%f26
        fadd    %f29,%f29,%f26
        fadd    %f28,%f28,%f26
        fcmpu   %cr0,%f31,%f25
        fcmpu   %cr1,%f30,%f25
        fcmpu   %cr6,%f29,%f25
        fcmpu   %cr7,%f28,%f25
        blt     %cr0,1f
        fmr     %f31,%f25
1:      blt     %cr1,2f
        fmr     %f30,%f25
2:      blt     %cr6,3f
        fmr     %f29,%f25
3:      blt     %cr7,4f
        fmr     %f28,%f25
4:
        fmr     %f1,%f31
        bl      sqrt@plt
        fadd    %f28,%f1,%f28                   /* d = s = sqrt(a) + d */
        fmr     %f1,%f30
        bl      sqrt@plt
        fadd    %f29,%f29,%f1
        fabs    %f29,%f29
        fcmpu   %cr0,%f29,%f24
        bgt     %cr0,5f
        fmr     %f29,%f24                       /* c = m = max(|c + sqrt(b)|, 1.0) */
5:
        fadd    %f0,%f28,%f24
        fdiv    %f0,%f24,%f0
        fadd    %f31,%f31,%f0                   /* a += 1 / (s + 1) */
        fadd    %f1,%f29,%f24
        fdiv    %f1,%f24,%f1
        fadd    %f30,%f30,%f1                   /* b += 1 / (m + 1) */
        countdown64 %r28,%r29,.Lstep

        fadd    %f1,%f31,%f30
        fadd    %f1,%f1,%f28
        fadd    %f1,%f1,%f29
        stfd    %f1,8(%r1)
        lwz     %r3,8(%r1)
        lwz     %r4,12(%r1)

        restore_fprs 24,32
        restore_gprs 28,16
        frame_close FRAME
KERNEL_END(kr_fp_math)
