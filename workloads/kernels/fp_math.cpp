#include <bit>
#include <cmath>

#include "workloads/fp_math.h"
#include "workloads/kernels/kernels.h"

// The RAW floating-point chain: the same steps as run_fp's portable loop, but every clamp is a
// separate multiply and add (two roundings) and the minimum and maximum are comparisons. Constants
// are single-precision values widened to double, as the assembly loads them with lfs.
std::uint64_t kr_fp_math_portable(std::uint64_t steps)
{
    if (steps == 0) {
        return 0;
    }
    const double scale = 1.0625f, bias = 0.0009765625f, two = 2.0f, one = 1.0f;
    double a = 1.5f, b = 2.5f, c = 0.5f, d = 3.5f;
    for (; steps != 0; --steps) {
        a = a * scale + bias;
        a = lower_of(a, two);
        b = b * scale + bias;
        b = lower_of(b, two);
        c = c * scale + bias;
        c = lower_of(c, two);
        d = d * scale + bias;
        d = lower_of(d, two);
        const double s = std::sqrt(a) + d;
        double m = std::fabs(c + std::sqrt(b));
        m = higher_of(m, one);
        a = a + one / (s + one);
        b = b + one / (m + one);
        c = m;
        d = s;
    }
    const double r = ((a + b) + d) + c;
    return std::bit_cast<std::uint64_t>(r);
}

#ifndef KESTRUN_ASM_FP_MATH
KESTRUN_PORTABLE_ENTRY(kr_fp_math)
#endif
