#pragma once

#include <cstdint>

// The portable sorting path: heapsort of `count` unsigned 32-bit keys in place (fewer than two
// are left as they are), and the 64-bit hash of a sorted array (h = rotr(h, 7) ^ key; h += key).
void heap_sort(std::uint32_t *keys, std::uint64_t count);
std::uint64_t sorted_hash(const std::uint32_t *keys, std::uint64_t count);
