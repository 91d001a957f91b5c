/* kestrun_entry: the program's ELF entry point (linked with -e), run before the C library's _start.
 *
 * The C library's start-up saves the floating-point registers (setjmp) before main, so on a core
 * without the classic FPU (e500v1/v2, e200, 8xx, most 405/440) the program would die of an
 * illegal instruction before it could say why. This looks up AT_HWCAP in the auxiliary vector
 * and, when PPC_FEATURE_HAS_FPU is clear, writes one line to standard error with raw system calls
 * and exits with status 2. Otherwise, and whenever the vector has no AT_HWCAP, it branches to
 * _start with everything _start reads as it arrived: r1 (the stack), r2 (the thread pointer a
 * dynamic loader set up) and r3-r7 (argc, argv, envp, auxv and the loader's fini function, which
 * only a dynamic start passes). Only the capability bit is tested: emulators leave PPC_FEATURE_32
 * and other bits out.
 *
 * Where the auxiliary vector is, as glibc's own start-up tells: the kernel starts a static program
 * with argc on top of the stack, argv, envp and the vector above it; the dynamic loader enters
 * with a zero word on top of the stack and the vector in r6 (none: hand over unchanged).
 *
 * Registers: r11 walking pointer, r12 word read.  Clobbers only r11, r12 and CR0 on the way to
 * _start; the refusal uses r0 and r3-r5 for the system calls and never returns.
 */
#include "workloads/kernels/ppc32/ppc_asm.h"

        .machine ppc

#define AT_NULL 0
#define AT_HWCAP 16
#define PPC_FEATURE_HAS_FPU 0x08000000
#define NR_write 4
#define NR_exit_group 234
#define STDERR 2
#define EXIT_NO_FPU 2

        .section .rodata
.Lno_fpu_message:
        .ascii  "kestrun: this processor has no floating-point unit; kestrun needs one (the classic "
        .ascii  "PowerPC FPU of a G3, G4, e300, e500mc or e600; e500v1/v2, e200, 8xx and FPU-less "
        .ascii  "405/440 cores lack it)\n"
        .equ    NO_FPU_MESSAGE_BYTES, .-.Lno_fpu_message

FUNCTION_BEGIN(kestrun_entry)
        lwz     %r11,0(%r1)                     /* argc, or 0 above a dynamic loader's start */
        cmpwi   %r11,0
        beq     .Lfrom_loader
        slwi    %r11,%r11,2
        add     %r11,%r1,%r11
        addi    %r11,%r11,4                     /* &argv[argc], the NULL ending argv */
.Lskip_environment:
        lwzu    %r12,4(%r11)
        cmpwi   %r12,0
        bne     .Lskip_environment
        addi    %r11,%r11,4                     /* the vector follows the NULL ending envp */
        b       .Lfind_hwcap
.Lfrom_loader:
        mr.     %r11,%r6
        beq     .Lhand_over
.Lfind_hwcap:
        lwz     %r12,0(%r11)
        cmpwi   %r12,AT_HWCAP
        beq     .Ltest_fpu
        cmpwi   %r12,AT_NULL
        beq     .Lhand_over
        addi    %r11,%r11,8
        b       .Lfind_hwcap
.Ltest_fpu:
        lwz     %r12,4(%r11)
        andis.  %r12,%r12,PPC_FEATURE_HAS_FPU@h
        beq     .Lrefuse
.Lhand_over:
        b       _start

.Lrefuse:
        li      %r0,NR_write
        li      %r3,STDERR
        load_local_address %r4,.Lno_fpu_message
        li      %r5,NO_FPU_MESSAGE_BYTES
        sc
        li      %r0,NR_exit_group
        li      %r3,EXIT_NO_FPU
        sc
FUNCTION_END(kestrun_entry)
