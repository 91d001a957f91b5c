#pragma once

#include <cstdint>

// The portable match-finder pass over `length` bytes with a 65536-entry table of 32-bit positions
// (cleared first); returns the estimated encoded size. Inputs of 15 bytes or less are not
// scanned and estimate length + 1, as for kr_compress.
std::uint64_t compress_pass(const std::uint8_t *source, std::uint64_t length,
                            std::uint32_t *table);
