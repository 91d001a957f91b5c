/* call_checked(fn, record): test-only trampoline that checks a callee against the 32-bit SysV ABI.
 *
 * Arguments: r3 = function to call, r4 = call_record (layout in call_checked.h).
 *
 * It saves the caller's non-volatile state in its own frame, loads the record's canaries into
 * r14-r31, f14-f31, CR2-CR4 (and v20-v31 and VRSAVE when the record asks for AltiVec), loads
 * r3-r10 and f1 from the record and calls fn. After the call it stores r3, r4, f1, every
 * non-volatile register and r1, r2, r13 as the callee left them, then restores its own r1, r2
 * and r13 from static scratch (so even a callee that broke r1 gets reported rather than crashing
 * the epilogue) and the caller's registers from the frame. Not reentrant: one call at a time.
 *
 * Frame (448 bytes): 0 back chain, 4 callee's LR word, 8 CR, 12 VRSAVE, 16 r14-r31,
 * 96 f14-f31, 240 v20-v31.
 */
#include "workloads/kernels/ppc32/ppc_asm.h"
#include "tests/kernels/ppc32/call_checked.h"

        .machine altivec

#define FRAME 448
#define SAVE_GPR 16
#define SAVE_FPR 96
#define SAVE_VR 240

KERNEL_BEGIN(call_checked)
        frame_open FRAME
        mfcr    %r0
        stw     %r0,8(%r1)
        save_gprs 14,SAVE_GPR
        save_fprs 14,SAVE_FPR
        lwz     %r0,REC_ALTIVEC(%r4)
        cmpwi   %r0,0
        beq     1f
        mfvrsave %r0
        stw     %r0,12(%r1)
        .irp n,20,21,22,23,24,25,26,27,28,29,30,31
        li      %r11,SAVE_VR+(\n-20)*16
        stvx    %v\n,%r1,%r11
        .endr
1:
        mr      %r12,%r3                # fn
        mr      %r11,%r4                # record
        load_local_address %r10, .Lscratch
        stw     %r1,0(%r10)
        stw     %r11,4(%r10)
        stw     %r2,8(%r10)
        stw     %r13,12(%r10)
        stw     %r1,REC_R1_BEFORE(%r11)
        stw     %r2,REC_R2_BEFORE(%r11)
        stw     %r13,REC_R13_BEFORE(%r11)

        lwz     %r0,REC_CR(%r11)
        mtcrf   0x38,%r0                # CR2-CR4
        lmw     %r14,REC_GPR(%r11)
        restore_fprs 14,REC_FPR,%r11
        lwz     %r0,REC_ALTIVEC(%r11)
        cmpwi   %r0,0
        beq     2f
        lwz     %r0,REC_VRSAVE(%r11)
        mtvrsave %r0
        .irp n,20,21,22,23,24,25,26,27,28,29,30,31
        li      %r10,REC_VR+(\n-20)*16
        lvx     %v\n,%r11,%r10
        .endr
2:
        mtctr   %r12
        lfd     %f1,REC_F1_ARG(%r11)
        lwz     %r3,REC_ARGS+0(%r11)
        lwz     %r4,REC_ARGS+4(%r11)
        lwz     %r5,REC_ARGS+8(%r11)
        lwz     %r6,REC_ARGS+12(%r11)
        lwz     %r7,REC_ARGS+16(%r11)
        lwz     %r8,REC_ARGS+20(%r11)
        lwz     %r9,REC_ARGS+24(%r11)
        lwz     %r10,REC_ARGS+28(%r11)
        bctrl

        mr      %r12,%r1                # r1 as the callee left it
        load_local_address %r11, .Lscratch
        lwz     %r10,4(%r11)            # record
        stw     %r12,REC_R1_AFTER(%r10)
        stw     %r2,REC_R2_AFTER(%r10)
        stw     %r13,REC_R13_AFTER(%r10)
        lwz     %r1,0(%r11)
        lwz     %r2,8(%r11)
        lwz     %r13,12(%r11)
        stw     %r3,REC_R3(%r10)
        stw     %r4,REC_R4(%r10)
        stfd    %f1,REC_F1(%r10)
        stmw    %r14,REC_GPR_AFTER(%r10)
        save_fprs 14,REC_FPR_AFTER,%r10
        mfcr    %r0
        stw     %r0,REC_CR_AFTER(%r10)

        lwz     %r0,REC_ALTIVEC(%r10)
        cmpwi   %r0,0
        beq     3f
        mfvrsave %r0
        stw     %r0,REC_VRSAVE_AFTER(%r10)
        .irp n,20,21,22,23,24,25,26,27,28,29,30,31
        li      %r9,REC_VR_AFTER+(\n-20)*16
        stvx    %v\n,%r10,%r9
        .endr
        .irp n,20,21,22,23,24,25,26,27,28,29,30,31
        li      %r9,SAVE_VR+(\n-20)*16
        lvx     %v\n,%r1,%r9
        .endr
        lwz     %r0,12(%r1)
        mtvrsave %r0
3:
        restore_fprs 14,SAVE_FPR
        restore_gprs 14,SAVE_GPR
        lwz     %r0,8(%r1)
        mtcrf   0x38,%r0
        frame_close FRAME
KERNEL_END(call_checked)

/* Breaks the ABI on purpose: r17, f22 and CR3 come back changed. */
KERNEL_BEGIN(clobber_for_test)
        not     %r17,%r17
        fneg    %f22,%f22
        crnot   12,12
        blr
KERNEL_END(clobber_for_test)

/* Breaks the ABI on purpose: v25 and VRSAVE come back changed. */
KERNEL_BEGIN(clobber_vector_for_test)
        vnor    %v25,%v25,%v25
        mfvrsave %r0
        not     %r0,%r0
        mtvrsave %r0
        blr
KERNEL_END(clobber_vector_for_test)

        .section .bss
        .align  4
.Lscratch:
        .space  16                      /* r1, record, r2, r13 of the current call */
