#pragma once

#include <cstddef>
#include <cstdint>

// The portable sorting path: heapsort of `count` unsigned 32-bit keys in place (fewer than two
// are left as they are), and the 64-bit hash of a sorted array (h = rotr(h, 7) ^ key; h += key).
void heap_sort(std::uint32_t *keys, std::uint64_t count);
std::uint64_t sorted_hash(const std::uint32_t *keys, std::uint64_t count);

// One sift of the max-heap keys[0..size) from pos (whose left child must lie below size): the
// larger child, the left one on a tie, moves up while it is strictly greater than the sifted key,
// with both stores at every level. These rules fix the sequence of moves, and with it the work.
void heap_sift_down(std::uint32_t *keys, std::size_t pos, std::size_t size);
