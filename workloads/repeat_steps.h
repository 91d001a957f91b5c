#pragma once

#include <cstddef>
#include <cstdint>

// Calls step() `steps` times. The count is 64-bit, but the loop itself counts in a size_t, chunk by
// chunk: a 32-bit target then keeps the counter in one register (on PowerPC the count register,
// one bdnz per step) instead of a register pair decremented with borrow. A 64-bit target runs a
// single chunk.
template <typename Step>
[[gnu::always_inline]] inline void repeat_steps(std::uint64_t steps, Step step)
{
    constexpr std::size_t largest_chunk = SIZE_MAX;
    while (steps != 0) {
        const std::size_t chunk =
            steps > largest_chunk ? largest_chunk : static_cast<std::size_t>(steps);
        steps -= chunk;
        for (std::size_t i = chunk; i != 0; --i) {
            step();
        }
    }
}
