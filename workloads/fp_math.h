#pragma once

#include <cstdint>

// The portable floating-point chain of run_fp: `steps` dependent steps over four doubles, with
// fused clamps. Returns the bit pattern of the final sum, or 0 for 0 steps.
std::uint64_t fp_math_chain(std::uint64_t steps);

// fmin(v, limit) and fmax(v, limit) for a limit that is not NaN, as one compare and select instead
// of a library call: a NaN v fails the comparison and yields the limit, as fmin and fmax do.
inline double lower_of(double v, double limit)
{
    return v < limit ? v : limit;
}

inline double higher_of(double v, double limit)
{
    return v > limit ? v : limit;
}

// Steps in one iteration of run_fp.
inline constexpr std::uint64_t fp_steps_per_iteration = 100000;
