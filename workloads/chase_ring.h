#pragma once

#include <cstddef>
#include <cstdint>

#include "workloads/repeat_steps.h"

// A chase-ring slot is 4 bytes and names the slot that follows it. With 32-bit pointers it holds
// the follower's address. A wider pointer does not fit, so there the slot holds the follower's
// byte offset from the ring start instead, which an indexed load takes as it is. Either way one
// access is one dependent load, and the visiting order and the checksum (the final slot's byte
// offset) are the same.
inline constexpr bool chase_slots_hold_addresses = sizeof(void *) == 4;

// The value stored in a slot to link it to `slot`.
inline std::uint32_t chase_link(const std::uint32_t *ring, std::size_t slot)
{
    if constexpr (chase_slots_hold_addresses)
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(ring + slot));
    else
        return static_cast<std::uint32_t>(slot * sizeof(std::uint32_t));
}

// The index of the slot that a stored link value names.
inline std::size_t chase_slot_index(const std::uint32_t *ring, std::uint32_t link)
{
    if constexpr (chase_slots_hold_addresses)
        return static_cast<std::size_t>(
                   link - static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(ring))) /
               sizeof(std::uint32_t);
    else
        return link / sizeof(std::uint32_t);
}

// `accesses` dependent loads around the ring from its first slot; returns the byte offset of the
// slot reached (0 for none). The chase of both suites.
inline std::uint64_t chase_walk(const std::uint32_t *ring, std::uint64_t accesses)
{
    const auto *base = reinterpret_cast<const std::uint8_t *>(ring);
    std::uint32_t link = chase_link(ring, 0);
    repeat_steps(accesses, [&] {
        if constexpr (chase_slots_hold_addresses)
            link = *reinterpret_cast<const std::uint32_t *>(static_cast<std::uintptr_t>(link));
        else
            link = *reinterpret_cast<const std::uint32_t *>(base + link);
    });
    return chase_slot_index(ring, link) * sizeof(std::uint32_t);
}
