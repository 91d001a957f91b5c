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
