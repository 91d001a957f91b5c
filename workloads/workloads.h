#pragma once

#include <cstdint>

struct workspace;

// Suite selector: 0 runs the RAW kernels, 1 the portable code; every run function reads it.
// Written only while no worker exists.
extern std::int32_t g_c_backend;

// The eleven run functions of the catalogue (all of type test_fn).
std::uint64_t run_int32(std::uint64_t iterations, workspace *ws);
std::uint64_t run_int(std::uint64_t iterations, workspace *ws);
std::uint64_t run_fp(std::uint64_t iterations, workspace *ws);
std::uint64_t run_primes(std::uint64_t iterations, workspace *ws);
std::uint64_t run_simd(std::uint64_t iterations, workspace *ws);
std::uint64_t run_compress(std::uint64_t iterations, workspace *ws);
std::uint64_t run_crypto(std::uint64_t iterations, workspace *ws);
std::uint64_t run_physics(std::uint64_t iterations, workspace *ws);
std::uint64_t run_sort(std::uint64_t iterations, workspace *ws);
std::uint64_t run_chase(std::uint64_t iterations, workspace *ws);
std::uint64_t run_stream(std::uint64_t iterations, workspace *ws);

// The Encryption workload's work with a key of 32 bytes into a buffer of cipher_bytes: what
// run_crypto does with g_key and its workspace.
std::uint64_t encrypt_iterations(const std::uint8_t *key_bytes, std::uint64_t iterations,
                                 std::uint8_t *buffer);

// What one iteration of a run function is, for code that reproduces the work (the results
// service's verifier): steps of the integer loops, steps or passes of Extended Instructions,
// dependent loads of the pointer chase, ChaCha20 blocks of Encryption.
inline constexpr std::uint64_t int_steps_per_iteration = 100000;
inline constexpr std::uint64_t simd_steps_per_iteration = 100000;
inline constexpr std::uint64_t chase_accesses_per_iteration = 1000000;
inline constexpr std::uint32_t crypto_blocks_per_iteration = 16384;

// The triad element whose bits run_stream returns after `iterations` passes (of 1,048,576).
inline std::uint32_t stream_checked_element(std::uint64_t iterations)
{
    return (static_cast<std::uint32_t>(iterations) * 104729u) % 1048576u;
}
