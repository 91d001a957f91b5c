#pragma once

// What the verifier keeps of the program's inputs: shared by the files that make it and read it.

#include <array>
#include <cstdint>
#include <vector>

#include "results/verification/verify.h"
#include "workloads/inputs.h"

// Rings kept for the whole life of the inputs: one- and two-processor machines are the common
// ones. A run of more threads has the rest made for it and dropped afterwards.
inline constexpr std::size_t kept_rings = 2;

double thread_cpu_seconds();

using simd_block = std::array<std::uint8_t, 32>;

// The checksum of a SIMD row: the XOR of the eight big-endian words.
std::uint64_t xor_of_words(const std::uint8_t *buffer);

// The 32 bytes after each pass of a float model, up to the first pass that leaves them as they
// were: from there on every count gives the same bytes.
struct float_trace {
    std::vector<simd_block> states; // states[k]: after k passes
    bool settled = false;
};

struct verification_inputs {
    std::uint64_t prime_count[test_set_count];
    std::uint64_t compress_estimate[test_set_count];
    std::uint64_t sort_hash[test_set_count];
    std::vector<std::uint32_t> stream_bits;
    alignas(64) simd_block simd_source;
    std::array<std::uint8_t, key_bytes> key;
    std::vector<body> bodies;
    float_trace traces[2]; // paired singles, VSX
    // The generator's state before workspace 0's ring, and the slots that the kept rings reach
    // after k accesses from slot 0 (ring_paths[t][k]).
    std::uint64_t ring_state = 0;
    std::vector<std::uint32_t> ring_paths[kept_rings];
};

// The slot that `accesses` accesses from slot 0 reach on workspace t's ring.
std::uint32_t ring_position(const verification_inputs &in, std::size_t t, std::uint64_t accesses);
