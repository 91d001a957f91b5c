/* Test-only trampoline for 32-bit PowerPC: calls a function with canary values in every
 * non-volatile register and records what the registers hold when it returns. Shared by
 * call_checked.S (offsets) and preserve_test.cpp (the record). */
#pragma once

#define REC_ARGS 0           /* r3-r10 for the call */
#define REC_F1_ARG 32        /* f1 for the call */
#define REC_ALTIVEC 40       /* nonzero: also v20-v31 and VRSAVE */
#define REC_CR 44            /* CR fields 2-4 canary */
#define REC_GPR 48           /* r14-r31 canaries */
#define REC_VRSAVE 120
#define REC_FPR 128          /* f14-f31 canaries */
#define REC_VR 272           /* v20-v31 canaries, 16-byte aligned */
#define REC_R3 464           /* results */
#define REC_R4 468
#define REC_F1 472
#define REC_GPR_AFTER 480
#define REC_CR_AFTER 552
#define REC_VRSAVE_AFTER 556
#define REC_FPR_AFTER 560
#define REC_VR_AFTER 704
#define REC_R1_BEFORE 896
#define REC_R1_AFTER 900
#define REC_R2_BEFORE 904
#define REC_R2_AFTER 908
#define REC_R13_BEFORE 912
#define REC_R13_AFTER 916
#define REC_SIZE 928

#ifndef __ASSEMBLER__
#include <cstddef>
#include <cstdint>

struct alignas(16) call_record {
    std::uint32_t args[8];
    double f1_arg;
    std::uint32_t use_altivec;
    std::uint32_t cr_canary;
    std::uint32_t gpr_canary[18];
    std::uint32_t vrsave_canary;
    std::uint32_t pad;
    double fpr_canary[18];
    std::uint32_t vr_canary[12][4];
    std::uint32_t r3, r4;
    double f1;
    std::uint32_t gpr_after[18];
    std::uint32_t cr_after;
    std::uint32_t vrsave_after;
    double fpr_after[18];
    std::uint32_t vr_after[12][4];
    std::uint32_t r1_before, r1_after, r2_before, r2_after, r13_before, r13_after;
};

static_assert(offsetof(call_record, f1_arg) == REC_F1_ARG);
static_assert(offsetof(call_record, use_altivec) == REC_ALTIVEC);
static_assert(offsetof(call_record, cr_canary) == REC_CR);
static_assert(offsetof(call_record, gpr_canary) == REC_GPR);
static_assert(offsetof(call_record, vrsave_canary) == REC_VRSAVE);
static_assert(offsetof(call_record, fpr_canary) == REC_FPR);
static_assert(offsetof(call_record, vr_canary) == REC_VR);
static_assert(offsetof(call_record, r3) == REC_R3);
static_assert(offsetof(call_record, r4) == REC_R4);
static_assert(offsetof(call_record, f1) == REC_F1);
static_assert(offsetof(call_record, gpr_after) == REC_GPR_AFTER);
static_assert(offsetof(call_record, cr_after) == REC_CR_AFTER);
static_assert(offsetof(call_record, vrsave_after) == REC_VRSAVE_AFTER);
static_assert(offsetof(call_record, fpr_after) == REC_FPR_AFTER);
static_assert(offsetof(call_record, vr_after) == REC_VR_AFTER);
static_assert(offsetof(call_record, r1_before) == REC_R1_BEFORE);
static_assert(offsetof(call_record, r13_after) == REC_R13_AFTER);
static_assert(sizeof(call_record) == REC_SIZE);

extern "C" {
// Loads the canaries of *record, calls fn with its arguments, then stores results and registers.
void call_checked(const void *fn, call_record *record);
// Deliberately broken callees that prove the check can fail: the first clobbers r17, f22 and CR3,
// the second v25 and VRSAVE (AltiVec only).
void clobber_for_test();
void clobber_vector_for_test();
}
#endif
