#pragma once

// Single-precision add and multiply on bit patterns with PowerPC's NaN rules, so that the models
// of the float kernels give the processor's results on any host: a NaN operand propagates quieted
// (the first NaN in operand order wins), and an invalid operation yields the default NaN
// 0x7fc00000 (x86-64 would give 0xffc00000). Arithmetic is IEEE single with round-to-nearest.

#include <bit>
#include <cstdint>

#include "workloads/byte_order.h"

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
    const std::uint32_t r =
        std::bit_cast<std::uint32_t>(std::bit_cast<float>(a) + std::bit_cast<float>(b));
    return ppc_is_nan(r) ? ppc_default_nan : r;
}

inline std::uint32_t ppc_muls(std::uint32_t a, std::uint32_t b)
{
    if (const std::uint32_t nan = ppc_propagated_nan(a, b)) {
        return nan;
    }
    const std::uint32_t r =
        std::bit_cast<std::uint32_t>(std::bit_cast<float>(a) * std::bit_cast<float>(b));
    return ppc_is_nan(r) ? ppc_default_nan : r;
}

// Model of a floating-point vector kernel: A = `lanes` big-endian singles from byte 0, B = as many
// from byte `b_offset`; each pass is A = A + B; B = B * A; A = A + B; B = B * A per lane, with B as
// the first operand of the multiply as in the assembly (it decides which NaN propagates). Other
// bytes are not touched.
template <int lanes, int b_offset>
void float_lanes_model(std::uint64_t count, std::uint8_t *buffer)
{
    std::uint32_t a[lanes], b[lanes];
    for (int i = 0; i < lanes; ++i) {
        a[i] = load_be32(buffer + 4 * i);
        b[i] = load_be32(buffer + b_offset + 4 * i);
    }
    for (std::uint64_t pass = 0; pass < count; ++pass) {
        for (int i = 0; i < lanes; ++i) {
            a[i] = ppc_adds(a[i], b[i]);
            b[i] = ppc_muls(b[i], a[i]);
            a[i] = ppc_adds(a[i], b[i]);
            b[i] = ppc_muls(b[i], a[i]);
        }
    }
    for (int i = 0; i < lanes; ++i) {
        store_be32(buffer + 4 * i, a[i]);
        store_be32(buffer + b_offset + 4 * i, b[i]);
    }
}
