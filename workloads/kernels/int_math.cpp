#include "workloads/kernels/kernels.h"
#include "workloads/repeat_steps.h"

// The wide-integer mix in plain 64-bit C++: the REAL suite's loop, the reference for
// ppc32/int_math.S and the RAW kernel of every other target. The checksum is the xor of the four
// words, 0 for no steps.
std::uint64_t kr_int_math_portable(std::uint64_t steps)
{
    if (steps == 0)
        return 0;
    constexpr std::uint64_t k = 0xdeadbeef;
    std::uint64_t x0 = 0x9e3779b97f4a7c15, x1 = 0xbf58476d1ce4e5b9;
    std::uint64_t x2 = 0x94d049bb133111eb, x3 = 0x2545f4914f6cdd1d;
    repeat_steps(steps, [&] {
        const std::uint64_t t1 = x0 * k + x1;
        const std::uint64_t t2 = x1 * k + x2;
        const std::uint64_t t3 = x2 * k + x3;
        const std::uint64_t t4 = x3 * k + t1;
        const std::uint64_t u1 = t1 ^ (t3 >> 29);
        const std::uint64_t u2 = t2 ^ (t4 << 17);
        const std::uint64_t u3 = t3 ^ ((u1 << 33) | (u1 >> 31));
        const std::uint64_t u4 = t4 ^ (u2 >> 7);
        x0 = u1 + u3 / k;
        x1 = u2 + u4 / k;
        x2 = u3;
        x3 = u4;
    });
    return x0 ^ x1 ^ x2 ^ x3;
}

#ifndef KESTRUN_ASM_INT_MATH
KESTRUN_PORTABLE_ENTRY(kr_int_math)
#endif
