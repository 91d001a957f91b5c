/*
 * Runs each kernel twice from identical inputs, once by a plain C++ call and once through
 * call_checked, and compares result, memory and registers of the two runs. make_record fills the
 * canaries and broken_registers turns a finished record into a list of names, empty on success.
 * kernel_buffers owns the memory both runs share, so it has to be reset before each of them, and
 * its digest stands for what a kernel wrote. A second test turns the same machinery on itself,
 * with callees whose outcome is known in advance.
 */
#include <gtest/gtest.h>

// Every kr_ entry must leave the registers the 32-bit SysV ABI makes callee-saved as it found
// them. Each entry is called through a trampoline that plants canaries in r14-r31, f14-f31,
// CR2-CR4 (and v20-v31 and VRSAVE on AltiVec machines) and reports which did not survive. The
// test depends only on kernels.h, so it checks each assembly kernel as soon as it is built.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include <sys/auxv.h>

#include "harness/xalloc.h"
#include "tests/kernels/ppc32/call_checked.h"
#include "workloads/chase_ring.h"
#include "workloads/inputs.h"
#include "workloads/kernels/kernels.h"

namespace {

constexpr std::uint32_t cr_fields_2_to_4 = 0x00fff000;

// The processor features come from the auxiliary vector, so no vector instruction has to be tried
// on a machine that would trap on it.
bool has_altivec() { return (getauxval(AT_HWCAP) & 0x10000000) != 0; }

// A record with distinct canaries in every non-volatile register.
call_record make_record(bool altivec)
{
    call_record r;
    // Zeroing covers the arguments, the results and the "after" fields. Register canaries are all
    // non-zero, so a register that was never stored shows up as broken instead of passing by
    // chance.
    std::memset(&r, 0, sizeof r);
    r.use_altivec = altivec;
    // CR2 gets a, CR3 gets 5 and CR4 gets c: three different values, so fields restored in the
    // wrong order are noticed too.
    r.cr_canary = 0x00a5c000;
    for (int i = 0; i < 18; ++i) {
        // Both low bytes carry the register number: r14 holds 0xc0de0e0e and r31 holds 0xc0de1f1f.
        // A callee that restores a register from its neighbour's slot is therefore caught.
        r.gpr_canary[i] = 0xc0de0000u + 0x101u * static_cast<std::uint32_t>(14 + i);
        // Runs from 1049.25 in f14 to 1108.75 in f31, all exact in binary, so storing and
        // reloading cannot round them.
        r.fpr_canary[i] = 1000.25 + 3.5 * (14 + i);
    }
    r.vrsave_canary = 0x5a5a0ff0;
    // Each word is distinct, from 0xa0000140 in v20 word 0 to 0xa00001f3 in v31 word 3, so a
    // vector with only some words damaged or swapped is still found.
    for (int v = 0; v < 12; ++v)
        for (int w = 0; w < 4; ++w)
            r.vr_canary[v][w] = 0xa0000000u + static_cast<std::uint32_t>((20 + v) * 16 + w);
    return r;
}

// Registers whose value after the call differs from the canary (empty when the ABI was kept).
std::string broken_registers(const call_record &r)
{
    std::string broken;
    // Names are joined by single spaces in the order of the checks below: r, f, cr, v, vrsave,
    // then r1, r2 and r13. The trampoline test compares whole strings, so reordering the checks
    // changes what it must expect.
    auto report = [&broken](const std::string &name) { broken += (broken.empty() ? "" : " ") + name; };
    for (int i = 0; i < 18; ++i) {
        if (r.gpr_after[i] != r.gpr_canary[i])
            report("r" + std::to_string(14 + i));
    }
    for (int i = 0; i < 18; ++i) {
        // Compares bits, since == would take 0.0 and -0.0 for equal.
        if (std::memcmp(&r.fpr_after[i], &r.fpr_canary[i], sizeof(double)) != 0)
            report("f" + std::to_string(14 + i));
    }
    for (int field = 2; field <= 4; ++field) {
        // CR0 is the top four bits, so field 2 gives 0x00f00000 and field 4 gives 0x0000f000. The
        // other fields are volatile and may change freely.
        const std::uint32_t mask = 0xf0000000u >> (4 * field);
        if ((r.cr_after & mask) != (r.cr_canary & mask))
            report("cr" + std::to_string(field));
    }
    // Without AltiVec the vector fields are not filled in after the call and would all be reported
    // as broken.
    if (r.use_altivec) {
        for (int v = 0; v < 12; ++v) {
            if (std::memcmp(r.vr_after[v], r.vr_canary[v], 16) != 0)
                report("v" + std::to_string(20 + v));
        }
        if (r.vrsave_after != r.vrsave_canary)
            report("vrsave");
    }
    // r1, r2 and r13 cannot hold canaries, because running code relies on them as the stack
    // pointer and the reserved registers. Their values from before the call serve as the reference
    // instead.
    if (r.r1_after != r.r1_before)
        report("r1");
    if (r.r2_after != r.r2_before)
        report("r2");
    if (r.r13_after != r.r13_before)
        report("r13");
    return broken;
}

// Pointers are 32 bits wide on this target, so the narrowing loses nothing.
std::uint32_t address(const void *p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }
// The ABI returns a 64-bit value with its high word in r3: r3 = 1 and r4 = 2 mean
// 0x0000000100000002.
std::uint64_t result(const call_record &r) { return (std::uint64_t{r.r3} << 32) | r.r4; }

// Buffers for the kernels that take memory; reset() restores their inputs before every call.
struct kernel_buffers {
    std::uint8_t *sieve = static_cast<std::uint8_t *>(xalloc(4096));
    std::uint8_t *simd = static_cast<std::uint8_t *>(xalloc(256));
    std::uint32_t *ring = static_cast<std::uint32_t *>(xalloc(64 * sizeof(std::uint32_t)));
    body *bodies = static_cast<body *>(xalloc(8 * sizeof(body)));
    std::uint8_t *text = static_cast<std::uint8_t *>(xalloc(4096));
    std::uint32_t *table = static_cast<std::uint32_t *>(xalloc(65536 * sizeof(std::uint32_t)));
    std::uint32_t *keys = static_cast<std::uint32_t *>(xalloc(64 * sizeof(std::uint32_t)));

    void reset()
    {
        // A non-zero fill means the sieve kernel cannot count on cleared memory, and bytes it
        // leaves alone still match between the two runs.
        std::memset(sieve, 0xee, 4096);
        for (int i = 0; i < 256; ++i)
            simd[i] = static_cast<std::uint8_t>(7 * i + 3);
        // The walk goes 0, 1, 30, 39 and so on, and meets all 64 slots before it returns to 0,
        // because the increment 1 is odd and 29 - 1 is a multiple of 4.
        for (std::size_t s = 0; s < 64; ++s)
            ring[s] = chase_link(ring, (s * 29 + 1) % 64); // 29 is odd: one cycle of 64
        // The first field runs from -0.4 to 0.3 in steps of 0.1, so no two bodies coincide; the
        // last four fields start at zero.
        for (int i = 0; i < 8; ++i)
            bodies[i] = body{0.1 * i - 0.4, 0.05 * i, -0.07 * i + 0.2, 0.1 + 0.1 * i, 0, 0, 0, 0};
        static const char phrase[] = "the quick brown fox jumps over the lazy dog ";
        // Leaving out the terminating zero makes the text repeat every 44 bytes, which gives a
        // compressor plenty of matches to find.
        for (int i = 0; i < 4096; ++i)
            text[i] = static_cast<std::uint8_t>(phrase[i % (sizeof phrase - 1)]);
        // Multiplying by an odd number modulo 2^32 and then XORing are both reversible, so the 64
        // keys are distinct though out of order.
        for (std::uint32_t i = 0; i < 64; ++i)
            keys[i] = (i * 2654435761u) ^ 0x5bd1e995u;
    }
    // Everything the kernels may write, so that a void kernel's effect can be compared too.
    std::uint64_t digest() const
    {
        std::uint64_t h = 1469598103934665603ULL;
        // XOR with a byte followed by an odd multiplication is reversible, so a difference in a
        // single byte always changes the digest. Order counts as well, so the same bytes in other
        // places give a different chain of steps.
        auto mix = [&h](const void *p, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i)
                h = (h ^ static_cast<const std::uint8_t *>(p)[i]) * 1099511628211ULL;
        };
        mix(sieve, 4096);
        mix(simd, 256);
        mix(bodies, 8 * sizeof(body));
        mix(table, 65536 * sizeof(std::uint32_t));
        mix(keys, 64 * sizeof(std::uint32_t));
        return h;
    }
    // The struct owns its buffers, so a copy would free them twice; pass it by reference. A buffer
    // added above needs an entry in this list too.
    ~kernel_buffers()
    {
        for (void *p : {static_cast<void *>(sieve), static_cast<void *>(simd),
                        static_cast<void *>(ring), static_cast<void *>(bodies),
                        static_cast<void *>(text), static_cast<void *>(table),
                        static_cast<void *>(keys)})
            std::free(p);
    }
};

// One row of the kernel table. args and direct must describe the same call with the same numbers,
// since the test compares their outcomes.
struct kernel_call {
    const char *name;
    const void *entry;
    // Such a row is skipped on a machine without AltiVec.
    bool needs_altivec;
    // False for a void kernel, whose r3 and r4 mean nothing on return.
    bool has_result;
    // Words for r3 upwards, at most eight, because they are copied into call_record::args.
    std::vector<std::uint32_t> (*args)(const kernel_buffers &);
    std::uint64_t (*direct)(const kernel_buffers &); // the same call made from C++
};

// A 64-bit argument occupies a pair that starts at an odd register, high word first. A count in
// front is therefore {0, n} in r3:r4, while a pointer in r3 leaves r4 unused and moves the next
// count to r5:r6, which is why a filler 0 follows each leading pointer.
const kernel_call kernel_calls[] = {
    {"kr_int_math", reinterpret_cast<const void *>(kr_int_math), false, true,
     [](const kernel_buffers &) { return std::vector<std::uint32_t>{0, 1000}; },
     [](const kernel_buffers &) { return kr_int_math(1000); }},
    {"kr_fp_math", reinterpret_cast<const void *>(kr_fp_math), false, true,
     [](const kernel_buffers &) { return std::vector<std::uint32_t>{0, 100}; },
     [](const kernel_buffers &) { return kr_fp_math(100); }},
    {"kr_primes", reinterpret_cast<const void *>(kr_primes), false, true,
     [](const kernel_buffers &b) { return std::vector<std::uint32_t>{0, 1000, address(b.sieve)}; },
     [](const kernel_buffers &b) { return kr_primes(1000, b.sieve); }},
    {"kr_simd", reinterpret_cast<const void *>(kr_simd), false, true,
     [](const kernel_buffers &b) { return std::vector<std::uint32_t>{0, 100, address(b.simd)}; },
     [](const kernel_buffers &b) { return kr_simd(100, b.simd); }},
    {"kr_simd_altivec_kernel", reinterpret_cast<const void *>(kr_simd_altivec_kernel), true, false,
     [](const kernel_buffers &b) { return std::vector<std::uint32_t>{0, 10, address(b.simd)}; },
     [](const kernel_buffers &b) {
         // This kernel returns nothing, so 0 is a filler and the digest alone shows what it did.
         kr_simd_altivec_kernel(10, b.simd);
         return std::uint64_t{0};
     }},
    {"kr_chase", reinterpret_cast<const void *>(kr_chase), false, true,
     [](const kernel_buffers &b) { return std::vector<std::uint32_t>{address(b.ring), 0, 0, 100}; },
     [](const kernel_buffers &b) { return kr_chase(b.ring, 100); }},
    {"kr_physics", reinterpret_cast<const void *>(kr_physics), false, true,
     [](const kernel_buffers &b) {
         // Bodies in r3, r4 skipped, count 8 in r5:r6 and steps 2 in r7:r8.
         return std::vector<std::uint32_t>{address(b.bodies), 0, 0, 8, 0, 2};
     },
     [](const kernel_buffers &b) { return kr_physics(b.bodies, 8, 2); }},
    {"kr_compress", reinterpret_cast<const void *>(kr_compress), false, true,
     [](const kernel_buffers &b) {
         // Text in r3, r4 skipped, length 4096 in r5:r6 and the table in r7.
         return std::vector<std::uint32_t>{address(b.text), 0, 0, 4096, address(b.table)};
     },
     [](const kernel_buffers &b) { return kr_compress(b.text, 4096, b.table); }},
    {"kr_sort", reinterpret_cast<const void *>(kr_sort), false, true,
     [](const kernel_buffers &b) { return std::vector<std::uint32_t>{address(b.keys), 0, 0, 64}; },
     [](const kernel_buffers &b) { return kr_sort(b.keys, 64); }},
};

TEST(preserve, every_kernel_keeps_the_callee_saved_registers)
{
    const bool altivec = has_altivec();
    kernel_buffers buffers;
    for (const kernel_call &k : kernel_calls) {
        if (k.needs_altivec && !altivec)
            continue;
        buffers.reset();
        // The direct call comes first and sets the reference for both the result and the memory.
        const std::uint64_t expected = k.direct(buffers);
        const std::uint64_t expected_memory = buffers.digest();
        // The direct call changed the buffers in place, so the inputs are restored before the
        // second run.
        buffers.reset();
        call_record r = make_record(altivec);
        const std::vector<std::uint32_t> args = k.args(buffers);
        // Registers beyond the listed arguments keep the zeros from make_record.
        std::copy(args.begin(), args.end(), r.args);
        call_checked(k.entry, &r);
        EXPECT_EQ(broken_registers(r), "") << k.name << " changed callee-saved registers";
        if (k.has_result) {
            EXPECT_EQ(result(r), expected) << k.name << ": result through the trampoline";
        }
        EXPECT_EQ(buffers.digest(), expected_memory) << k.name << ": memory through the trampoline";
    }
}

// The trampoline itself: a compiled callee that uses every non-volatile register passes, the
// arguments and results travel in the right registers, and deliberate clobbers are caught.
extern "C" std::uint64_t uses_every_register(std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                             std::uint32_t d, std::uint32_t e, std::uint32_t f,
                                             std::uint32_t g, std::uint32_t h, double x)
{
    // r30 is the PIC register here, which GCC saves anyway and refuses as a clobber.
    asm volatile("" ::: "r14", "r15", "r16", "r17", "r18", "r19", "r20", "r21", "r22", "r23",
                 "r24", "r25", "r26", "r27", "r28", "r29", "r31", "fr14", "fr15", "fr16",
                 "fr17", "fr18", "fr19", "fr20", "fr21", "fr22", "fr23", "fr24", "fr25", "fr26",
                 "fr27", "fr28", "fr29", "fr30", "fr31", "cr2", "cr3", "cr4");
    // With the arguments 1, 2, 4 up to 128, the high word is 1 ^ 4 ^ 16 ^ 64 = 85 and the low word
    // is 2 + 8 + 32 + 128 = 170, plus 1000 from x. A lost argument changes the sum, and so does
    // one that lands in the other half.
    return (std::uint64_t{a ^ c ^ e ^ g} << 32 | (b + d + f + h)) + static_cast<std::uint64_t>(x);
}

// Returns through f1, the one result register the integer callees leave unchecked.
extern "C" double halves(double x) { return x * 0.5; }

TEST(preserve, trampoline_passes_arguments_and_catches_clobbers)
{
    const bool altivec = has_altivec();
    call_record r = make_record(altivec);
    const std::uint32_t args[8] = {1, 2, 4, 8, 16, 32, 64, 128};
    std::copy(std::begin(args), std::end(args), r.args);
    r.f1_arg = 1000.0;
    call_checked(reinterpret_cast<const void *>(uses_every_register), &r);
    EXPECT_EQ(broken_registers(r), "");
    EXPECT_EQ(result(r), ((std::uint64_t{1 ^ 4 ^ 16 ^ 64} << 32) | (2 + 8 + 32 + 128)) + 1000);

    // A fresh record clears the stored results, so 1.5 cannot be left over from the call before.
    r = make_record(altivec);
    r.f1_arg = 3.0;
    call_checked(reinterpret_cast<const void *>(halves), &r);
    EXPECT_EQ(r.f1, 1.5);

    r = make_record(altivec);
    call_checked(reinterpret_cast<const void *>(clobber_for_test), &r);
    // An exact match shows that the three clobbers are reported and that no intact register is.
    EXPECT_EQ(broken_registers(r), "r17 f22 cr3");

    // The callee uses vector instructions, which would trap on a processor without AltiVec.
    if (altivec) {
        r = make_record(true);
        call_checked(reinterpret_cast<const void *>(clobber_vector_for_test), &r);
        EXPECT_EQ(broken_registers(r), "v25 vrsave");
    }
}

} // namespace
