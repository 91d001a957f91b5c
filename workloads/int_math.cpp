#include "workloads/kernels/kernels.h"
#include "workloads/repeat_steps.h"
#include "workloads/workloads.h"

namespace {

constexpr std::uint32_t rotl32(std::uint32_t v, int bits)
{
    return (v << bits) | (v >> (32 - bits));
}

} // namespace

// One iteration is 100,000 steps of a 32-bit multiply/add/rotate/xor mix over four words held in
// registers; the checksum is the xor of the words. The same code serves both suites.
std::uint64_t run_int32(std::uint64_t iterations, workspace *)
{
    const std::uint64_t steps = iterations * int_steps_per_iteration;
    std::uint32_t a = 0x9e3779b9, b = 0xbf58476d, c = 0x94d049bb, d = 0x2545f491;
    repeat_steps(steps, [&] {
        const std::uint32_t p = a * 0xdeadbeefu + b;
        const std::uint32_t q = c * 0x9e3779b1u + d;
        const std::uint32_t r = d * 0x9e3779b1u + p;
        const std::uint32_t s = b * 0xdeadbeefu + c;
        a = rotl32(q, 25) ^ p;
        b = rotl32(r, 21) ^ s;
        c = rotl32(a, 15) ^ q;
        d = rotl32(b, 9) ^ r;
    });
    return a ^ b ^ c ^ d;
}

// One iteration is 100,000 steps of the same style of mix over four 64-bit words, with two
// unsigned 64-bit divisions per step (a runtime call on 32-bit targets); the checksum is the xor
// of the words, or 0 for no steps.
std::uint64_t run_int(std::uint64_t iterations, workspace *)
{
    const std::uint64_t steps = iterations * int_steps_per_iteration;
    if (g_c_backend == 0)
        return kr_int_math(steps);
    if (steps == 0)
        return 0;
    return kr_int_math_portable(steps);
}
