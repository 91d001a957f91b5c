/* main: calls __udivdi3 with a plain bl, as the wide-integer kernel once did. In a dynamic link
 * that bl is a text relocation into libgcc_s.so, which the loader can only patch while the
 * library lies within 32 MB; with the libraries loaded far away the program must not start. */
#include "ppc_asm.h"

KERNEL_BEGIN(main)
        frame_open 16
        li      %r3,0
        li      %r4,10
        li      %r5,0
        li      %r6,3
        bl      __udivdi3
        li      %r3,0
        frame_close 16
KERNEL_END(main)
