/* The body of kr_simd_vsx_kernel from its first instruction to its return, kept apart so that the
 * 64-bit VSX test can run the very same instructions (see simd_vsx.S for the register map). */
        li      %r8,16
        lxvw4x  %vs0,0,%r5
        lxvw4x  %vs1,%r8,%r5
1:      xvaddsp %vs0,%vs0,%vs1
        xvmulsp %vs1,%vs1,%vs0
        xvaddsp %vs0,%vs0,%vs1
        xvmulsp %vs1,%vs1,%vs0
        countdown64 %r3,%r4,1b
        stxvw4x %vs0,0,%r5
        stxvw4x %vs1,%r8,%r5
        blr
