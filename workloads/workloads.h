#pragma once

#include <cstdint>

struct workspace;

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
