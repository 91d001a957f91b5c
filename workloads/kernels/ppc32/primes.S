/* uint64_t kr_primes(uint64_t limit, uint8_t *buffer)
 *
 * Sieve of Eratosthenes over the numbers below limit, one byte per number (1 = not prime).
 * Returns the number of primes below limit; limit <= 1 returns 0 and leaves the buffer alone.
 * The buffer is cleared with libc memset; the sieving bound p <= (limit - 1) / p is the unsigned
 * 64-bit division __udivdi3, called through the PLT like memset (a dynamic C++ link takes it from
 * libgcc_s.so, out of reach of a plain bl); the primes are counted branch-free
 * (cntlzw of a byte, shifted right by 5, is 1 exactly when the byte is 0) into a 64-bit total.
 * The buffer holds limit bytes of a 32-bit address space, so limit < 2^32: the marking and the
 * count run on the low word. The marks of one prime are counted in advance,
 * ((limit - 1) - p*p) / p + 1 (divwu), so the marking loop is a store-with-update and bdnz, with
 * no index that could wrap past 2^32.
 *
 * Arguments: r3:r4 limit (high:low), r5 buffer.
 * Registers:  r31 buffer   r30 GOT (memset, __udivdi3)   r29:r28 limit - 1   r27 p
 *             r9 marking / counting pointer   ctr marks / bytes left   r3:r4 total
 * Loop invariants: at .Lprime every composite below limit with a prime factor below p is marked;
 * in .Lmark r9 is the address of the last byte marked; in .Lcount r3:r4 is the number of zero
 * bytes from 2 up to r9.
 * Preserved: r27-r31 are saved in the frame.
 */
#include "ppc_asm.h"

        .machine ppc

#define FRAME 32

KERNEL_BEGIN(kr_primes)
        cmplwi  %r3,0
        bne     .Lsieve
        cmplwi  %r4,1
        bgt     .Lsieve
        li      %r3,0
        li      %r4,0
        blr
.Lsieve:
        frame_open FRAME
        save_gprs 27,12
        mr      %r31,%r5
        mr      %r29,%r3
        mr      %r28,%r4
        load_got
        mr      %r3,%r31
        li      %r4,0
        mr      %r5,%r28
        bl      memset@plt
        li      %r0,1
        stb     %r0,0(%r31)
        stb     %r0,1(%r31)
        addic   %r28,%r28,-1
        addme   %r29,%r29                       /* r29:r28 = limit - 1 */
        li      %r27,2

.Lprime:
        mr      %r3,%r29
        mr      %r4,%r28
        li      %r5,0
        mr      %r6,%r27
        bl      __udivdi3@plt                   /* r3:r4 = (limit - 1) / p */
        cmplwi  %r3,0
        bne     1f
        cmplw   %r27,%r4
        bgt     .Lcount                         /* p > (limit - 1) / p: sieving is done */
1:      lbzx    %r0,%r31,%r27
        cmpwi   %r0,0
        bne     .Lnext_prime
        mullw   %r9,%r27,%r27                   /* p * p <= limit - 1 */
        subf    %r10,%r9,%r28
        divwu   %r10,%r10,%r27
        addi    %r10,%r10,1
        mtctr   %r10                            /* marks: p*p, p*p + p, ... <= limit - 1 */
        subf    %r9,%r27,%r9
        add     %r9,%r31,%r9                    /* one stride before p * p */
        li      %r0,1
.Lmark:
        stbux   %r0,%r9,%r27
        bdnz    .Lmark
.Lnext_prime:
        addi    %r27,%r27,1
        b       .Lprime

.Lcount:
        li      %r3,0
        li      %r4,0
        addic.  %r10,%r28,-1                    /* bytes 2 .. limit - 1 */
        beq     .Ldone                          /* limit = 2 */
        mtctr   %r10
        addi    %r9,%r31,1
.Lcount_byte:
        lbzu    %r0,1(%r9)
        cntlzw  %r0,%r0
        srwi    %r0,%r0,5
        addc    %r4,%r4,%r0
        addze   %r3,%r3
        bdnz    .Lcount_byte
.Ldone:
        restore_gprs 27,12
        frame_close FRAME
KERNEL_END(kr_primes)
