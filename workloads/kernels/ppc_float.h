#pragma once

// Single-precision add and multiply on bit patterns with PowerPC's NaN rules, so that the models
// of the float kernels give the processor's results on any host: a NaN operand propagates quieted
// (the first NaN in operand order wins), and an invalid operation yields the default NaN
// 0x7fc00000 (x86-64 would give 0xffc00000). Arithmetic is IEEE single with round-to-nearest.

#include <bit>
#include <cstdint>

inline constexpr std::uint32_t ppc_default_nan = 0x7fc00000;
inline constexpr std::uint32_t ppc_quiet_bit = 0x00400000;

inline bool ppc_is_nan(std::uint32_t bits)
{
    return (bits & 0x7f800000) == 0x7f800000 && (bits & 0x007fffff) != 0;
}

// The NaN result of an operation on a and b (in operand order), or 0 when neither is a NaN.
inline std::uint32_t ppc_propagated_nan(std::uint32_t a, std::uint32_t b)
{
    if (ppc_is_nan(a)) {
        return a | ppc_quiet_bit;
    }
    if (ppc_is_nan(b)) {
        return b | ppc_quiet_bit;
    }
    return 0;
}

inline std::uint32_t ppc_adds(std::uint32_t a, std::uint32_t b)
{
    if (const std::uint32_t nan = ppc_propagated_nan(a, b)) {
        return nan;
    }
    const std::uint32_t r = std::bit_cast<std::uint32_t>(std::bit_cast<float>(a) + std::bit_cast<float>(b));
    return ppc_is_nan(r) ? ppc_default_nan : r;
}

inline std::uint32_t ppc_muls(std::uint32_t a, std::uint32_t b)
{
    if (const std::uint32_t nan = ppc_propagated_nan(a, b)) {
        return nan;
    }
    const std::uint32_t r = std::bit_cast<std::uint32_t>(std::bit_cast<float>(a) * std::bit_cast<float>(b));
    return ppc_is_nan(r) ? ppc_default_nan : r;
}
