/* __wrap__start: test-only stop on the way into the C library's _start.
 *
 * The probes link with --wrap=_start, so that kestrun_entry's branch to _start arrives here; the
 * probe started normally enters here directly (-e __wrap__start). Either way this stores r1-r7,
 * the registers _start reads, into entry_probe_registers and branches to the real _start. It
 * uses only r11 and LR, which _start does not read.
 */
#include "workloads/kernels/ppc32/ppc_asm.h"

        .machine ppc

        .section .bss
        .align  2
        .globl  entry_probe_registers
        .type   entry_probe_registers,@object
entry_probe_registers:
        .skip   7 * 4
        .size   entry_probe_registers,.-entry_probe_registers

FUNCTION_BEGIN(__wrap__start)
        load_local_address %r11,entry_probe_registers
        stw     %r1,0(%r11)
        stw     %r2,4(%r11)
        stw     %r3,8(%r11)
        stw     %r4,12(%r11)
        stw     %r5,16(%r11)
        stw     %r6,20(%r11)
        stw     %r7,24(%r11)
        b       __real__start
FUNCTION_END(__wrap__start)
