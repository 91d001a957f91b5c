// Calls each assembly kernel with sentinel values in every non-volatile register (r14-r31,
// f14-f31, cr2-cr4) and checks them afterwards: a kernel that forgets to save one, or restores it
// from the wrong frame slot, corrupts its caller in ways no checksum shows. 32-bit PowerPC only.

#include <gtest/gtest.h>

#if defined(__powerpc__) && !defined(__powerpc64__)

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/kernels/test_bodies.h"
#include "workloads/inputs.h"
#include "workloads/kernels/kernels.h"

namespace {

// One call: the kernel, its argument registers r3-r8, the sentinels in and the registers out.
struct probe_call {
    // Stands at offset 0, from where the probe loads it into CTR for the call.
    std::uint32_t kernel;
    // Always all six words, so registers a kernel does not use get the zeros given in its case.
    std::uint32_t args[6];
    std::uint32_t cr_in;
    std::uint32_t gpr_in[18];
    double fpr_in[18];
    // r3, then r4, as the kernel left them.
    std::uint32_t result[2];
    std::uint32_t cr_out;
    std::uint32_t gpr_out[18];
    // gpr_out ends at 332 and the doubles need a multiple of 8, so four bytes bring fpr_out to
    // 336. fpr_in needs none, as gpr_in ends at 104.
    std::uint32_t pad;
    double fpr_out[18];
};
// The assembly below uses these offsets as plain numbers. A field moved or resized stops the build
// here instead of making the probe load the wrong sentinels.
static_assert(offsetof(probe_call, args) == 4);
static_assert(offsetof(probe_call, cr_in) == 28);
static_assert(offsetof(probe_call, gpr_in) == 32);
static_assert(offsetof(probe_call, fpr_in) == 104);
static_assert(offsetof(probe_call, result) == 248);
static_assert(offsetof(probe_call, cr_out) == 256);
static_assert(offsetof(probe_call, gpr_out) == 260);
static_assert(offsetof(probe_call, fpr_out) == 336);

// Saves its own caller's registers, loads the sentinels, calls the kernel, stores what came back
// and restores the caller's values. r12 is the base because it is volatile and carries no
// sentinel; the call may destroy it, so the pointer is reloaded from the frame at 224. That reload
// needs r1 intact, so a kernel that returns with a shifted stack pointer breaks the probe itself.
// LR goes to 244, the save word in the caller's frame, and mtcrf mask 0x38 writes just CR fields 2
// to 4.
extern "C" void register_probe(probe_call *call);

// Frame: back chain, LR save word, r14-r31 at 8, f14-f31 at 80, the call pointer at 224, CR at 228.
asm(R"(
        .text
        .align  2
        .type   register_probe,@function
register_probe:
        stwu    %r1,-240(%r1)
        mflr    %r0
        stw     %r0,244(%r1)
        stmw    %r14,8(%r1)
        stfd    %f14,80(%r1)
        stfd    %f15,88(%r1)
        stfd    %f16,96(%r1)
        stfd    %f17,104(%r1)
        stfd    %f18,112(%r1)
        stfd    %f19,120(%r1)
        stfd    %f20,128(%r1)
        stfd    %f21,136(%r1)
        stfd    %f22,144(%r1)
        stfd    %f23,152(%r1)
        stfd    %f24,160(%r1)
        stfd    %f25,168(%r1)
        stfd    %f26,176(%r1)
        stfd    %f27,184(%r1)
        stfd    %f28,192(%r1)
        stfd    %f29,200(%r1)
        stfd    %f30,208(%r1)
        stfd    %f31,216(%r1)
        stw     %r3,224(%r1)
        mfcr    %r0
        stw     %r0,228(%r1)
        mr      %r12,%r3
        lwz     %r0,28(%r12)
        mtcrf   0x38,%r0
        lmw     %r14,32(%r12)
        lfd     %f14,104(%r12)
        lfd     %f15,112(%r12)
        lfd     %f16,120(%r12)
        lfd     %f17,128(%r12)
        lfd     %f18,136(%r12)
        lfd     %f19,144(%r12)
        lfd     %f20,152(%r12)
        lfd     %f21,160(%r12)
        lfd     %f22,168(%r12)
        lfd     %f23,176(%r12)
        lfd     %f24,184(%r12)
        lfd     %f25,192(%r12)
        lfd     %f26,200(%r12)
        lfd     %f27,208(%r12)
        lfd     %f28,216(%r12)
        lfd     %f29,224(%r12)
        lfd     %f30,232(%r12)
        lfd     %f31,240(%r12)
        lwz     %r0,0(%r12)
        mtctr   %r0
        lwz     %r3,4(%r12)
        lwz     %r4,8(%r12)
        lwz     %r5,12(%r12)
        lwz     %r6,16(%r12)
        lwz     %r7,20(%r12)
        lwz     %r8,24(%r12)
        bctrl
        lwz     %r12,224(%r1)
        stw     %r3,248(%r12)
        stw     %r4,252(%r12)
        mfcr    %r0
        stw     %r0,256(%r12)
        stmw    %r14,260(%r12)
        stfd    %f14,336(%r12)
        stfd    %f15,344(%r12)
        stfd    %f16,352(%r12)
        stfd    %f17,360(%r12)
        stfd    %f18,368(%r12)
        stfd    %f19,376(%r12)
        stfd    %f20,384(%r12)
        stfd    %f21,392(%r12)
        stfd    %f22,400(%r12)
        stfd    %f23,408(%r12)
        stfd    %f24,416(%r12)
        stfd    %f25,424(%r12)
        stfd    %f26,432(%r12)
        stfd    %f27,440(%r12)
        stfd    %f28,448(%r12)
        stfd    %f29,456(%r12)
        stfd    %f30,464(%r12)
        stfd    %f31,472(%r12)
        lwz     %r0,228(%r1)
        mtcrf   0x38,%r0
        lmw     %r14,8(%r1)
        lfd     %f14,80(%r1)
        lfd     %f15,88(%r1)
        lfd     %f16,96(%r1)
        lfd     %f17,104(%r1)
        lfd     %f18,112(%r1)
        lfd     %f19,120(%r1)
        lfd     %f20,128(%r1)
        lfd     %f21,136(%r1)
        lfd     %f22,144(%r1)
        lfd     %f23,152(%r1)
        lfd     %f24,160(%r1)
        lfd     %f25,168(%r1)
        lfd     %f26,176(%r1)
        lfd     %f27,184(%r1)
        lfd     %f28,192(%r1)
        lfd     %f29,200(%r1)
        lfd     %f30,208(%r1)
        lfd     %f31,216(%r1)
        lwz     %r0,244(%r1)
        mtlr    %r0
        addi    %r1,%r1,240
        blr
        .size   register_probe,.-register_probe
)");

// One kernel with its arguments already laid out by register and the 64-bit result it must return.
struct probe_case {
    const char *name;
    void *kernel;
    // Words for r3-r8. Each 64-bit argument takes an odd-even pair with its high word first, so
    // the word after a leading pointer is a filler.
    std::uint32_t args[6];
    std::uint64_t expected;
};

std::uint32_t address_of(const void *p)
{
    // bit_cast requires equal sizes, which a pointer and uintptr_t have; the cast to 32 bits then
    // drops nothing on this target.
    return static_cast<std::uint32_t>(std::bit_cast<std::uintptr_t>(p));
}

TEST(register_preservation, kernels_keep_non_volatile_registers)
{
    // One byte for each number below the limit of 1000 used in the case; 168 is the number of
    // primes below 1000.
    std::vector<std::uint8_t> sieve(1000);
    std::vector<body> bodies = make_test_bodies(17);
    // The physics kernel changes the bodies, so the portable run works on a copy and leaves the
    // originals for the probed call.
    std::vector<body> reference = bodies;
    const std::uint64_t physics_expected = kr_physics_portable(reference.data(), 17, 2);

    const probe_case cases[] = {
        // kr_fp_math(steps): r3:r4
        {"kr_fp_math", reinterpret_cast<void *>(&kr_fp_math), {0, 5, 0, 0, 0, 0},
         kr_fp_math_portable(5)},
        // kr_primes(limit, buffer): r3:r4, r5
        {"kr_primes", reinterpret_cast<void *>(&kr_primes),
         {0, 1000, address_of(sieve.data()), 0, 0, 0}, 168},
        // kr_physics(bodies, count, steps): r3, r5:r6, r7:r8
        {"kr_physics", reinterpret_cast<void *>(&kr_physics),
         {address_of(bodies.data()), 0, 0, 17, 0, 2}, physics_expected},
    };
    for (const auto &c : cases) {
        // Zeroed outputs cannot equal the sentinels, so a value that was not stored fails the
        // comparison.
        probe_call call{};
        call.kernel = address_of(c.kernel);
        for (int i = 0; i < 6; ++i) {
            call.args[i] = c.args[i];
        }
        call.cr_in = 0x00abc000; // cr2 = a, cr3 = b, cr4 = c
        for (int r = 0; r < 18; ++r) {
            // The register number sits in both low bytes: r14 gets 0x5a5a0e0e and r31 gets
            // 0x5a5a1f1f. The failing value thus tells which slot it was restored from.
            call.gpr_in[r] = 0x5a5a0000u + 0x0101u * static_cast<std::uint32_t>(r + 14);
            // From -1004 in f14 to -1008.25 in f31, each different and exact in binary.
            call.fpr_in[r] = -1000.5 - 0.25 * (r + 14);
        }
        register_probe(&call);
        // r3 holds the high word.
        const std::uint64_t result = (std::uint64_t{call.result[0]} << 32) | call.result[1];
        EXPECT_EQ(result, c.expected) << c.name;
        // The other CR fields are volatile and masked out of the result; cr_in has no bits there,
        // so it needs no mask.
        EXPECT_EQ(call.cr_out & 0x00fff000u, call.cr_in) << c.name;
        for (int r = 0; r < 18; ++r) {
            EXPECT_EQ(call.gpr_out[r], call.gpr_in[r]) << c.name << ": r" << r + 14;
            // Comparing bit patterns demands an exact restore, where == would accept a zero of the
            // other sign.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(call.fpr_out[r]),
                      std::bit_cast<std::uint64_t>(call.fpr_in[r]))
                << c.name << ": f" << r + 14;
        }
    }
}

} // namespace

#endif
