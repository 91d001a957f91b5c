#include "workloads/fp_math.h"

#include <bit>
#include <cmath>

#include "workloads/fma_clones.h"
#include "workloads/kernels/kernels.h"
#include "workloads/repeat_steps.h"
#include "workloads/workloads.h"

// One step clamps all four values (fused multiply-add, then the minimum), then feeds two square
// roots and two reciprocals back into the chain. From the third step on every clamp saturates
// at 2.0, which is why the fused and the unfused clamp of the RAW kernel agree.
KESTRUN_FMA_CLONES std::uint64_t fp_math_chain(std::uint64_t steps)
{
    if (steps == 0) {
        return 0;
    }
    double a = 1.5, b = 2.5, c = 0.5, d = 3.5;
    repeat_steps(steps, [&] {
        a = lower_of(std::fma(a, 1.0625, 0.0009765625), 2.0);
        b = lower_of(std::fma(b, 1.0625, 0.0009765625), 2.0);
        c = lower_of(std::fma(c, 1.0625, 0.0009765625), 2.0);
        d = lower_of(std::fma(d, 1.0625, 0.0009765625), 2.0);
        const double s = std::sqrt(a) + d;
        const double m = higher_of(std::fabs(c + std::sqrt(b)), 1.0);
        a = a + 1.0 / (s + 1.0);
        b = b + 1.0 / (m + 1.0);
        c = m;
        d = s;
    });
    const double r = ((a + b) + d) + c;
    return std::bit_cast<std::uint64_t>(r);
}

// One iteration is 100,000 steps of the chain (the count wraps modulo 2^64); the checksum is the
// bit pattern of the final sum, 0 when there are no steps.
std::uint64_t run_fp(std::uint64_t iterations, workspace *)
{
    const std::uint64_t steps = iterations * fp_steps_per_iteration;
    if (g_c_backend == 0) {
        return kr_fp_math(steps);
    }
    return fp_math_chain(steps);
}
