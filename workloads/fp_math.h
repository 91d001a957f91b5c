#pragma once

#include <cstdint>

// The portable floating-point chain of run_fp: `steps` dependent steps over four doubles, with
// fused clamps and the maths library's fmin/fmax. Returns the bit pattern of the final sum, or 0
// for 0 steps.
std::uint64_t fp_math_chain(std::uint64_t steps);

// Steps in one iteration of run_fp.
inline constexpr std::uint64_t fp_steps_per_iteration = 100000;
