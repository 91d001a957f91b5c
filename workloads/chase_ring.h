#pragma once

#include <cstddef>
#include <cstdint>

// A chase-ring slot is 4 bytes and names the slot that follows it. With 32-bit pointers it holds
// the follower's address, so one access is one dependent load. A wider pointer does not fit, so
// there the slot holds the follower's byte offset from the ring start instead; the visiting order
// and the checksum (the final slot's byte offset) are the same either way.
inline constexpr bool chase_slots_hold_addresses = sizeof(void *) == 4;

// The value stored in a slot to link it to `slot`.
inline std::uint32_t chase_link(const std::uint32_t *ring, std::size_t slot)
{
    if constexpr (chase_slots_hold_addresses)
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(ring + slot));
    else
        return static_cast<std::uint32_t>(slot * sizeof(std::uint32_t));
}

// One access: the slot that the slot at p links to.
inline const std::uint32_t *chase_next(const std::uint32_t *ring, const std::uint32_t *p)
{
    if constexpr (chase_slots_hold_addresses)
        return reinterpret_cast<const std::uint32_t *>(static_cast<std::uintptr_t>(*p));
    else
        return reinterpret_cast<const std::uint32_t *>(reinterpret_cast<const std::uint8_t *>(ring) +
                                                       *p);
}

// The index of the slot that a stored link value names.
inline std::size_t chase_slot_index(const std::uint32_t *ring, std::uint32_t link)
{
    if constexpr (chase_slots_hold_addresses)
        return static_cast<std::size_t>(link - static_cast<std::uint32_t>(
                                                   reinterpret_cast<std::uintptr_t>(ring))) /
               sizeof(std::uint32_t);
    else
        return link / sizeof(std::uint32_t);
}
