#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// One physics body: 64 bytes.
struct body {
    double x, y, z;
    double mass;
    double vx, vy, vz;
    double pad;
};

// Fixed seed of the input generator: every run on every machine works on the same data.
inline constexpr std::uint64_t rng_seed = 0x6b65737472756e31ULL;

inline constexpr std::size_t corpus_bytes = 4194304;
inline constexpr std::size_t cipher_bytes = 1048576;
inline constexpr std::size_t key_bytes = 32;
inline constexpr std::size_t simd_bytes = 256;
inline constexpr std::size_t sort_keys = 1048576;
inline constexpr std::size_t body_count = 512;
inline constexpr std::size_t sieve_bytes = 2000000;
inline constexpr std::size_t compress_table_entries = 65536;
inline constexpr std::size_t chase_slots = 524288;
inline constexpr std::size_t stream_elements = 1048576;

extern std::uint64_t rng_state;
std::uint64_t rng_next();
// SplitMix64 on a state of the caller's: rng_next() is this on rng_state. Its state advances by a
// constant per draw, so a state `draws` draws later is found at once.
std::uint64_t rng_next(std::uint64_t &state);
std::uint64_t rng_after(std::uint64_t state, std::uint64_t draws);

// Shared read-only inputs, written only by prepare_workloads.
extern std::uint8_t *g_corpus;
extern std::uint8_t *g_cipher_src;
extern std::uint8_t g_key[key_bytes];
extern std::uint8_t *g_simd_src;
extern std::uint32_t *g_sort_src;
extern body *g_bodies_src;

// The shared inputs in the order of their draws, into buffers of the sizes above.
struct input_buffers {
    std::uint8_t *corpus;
    std::uint8_t *cipher;
    std::uint8_t *key;
    std::uint8_t *simd;
    std::uint32_t *sort_keys;
    body *bodies;
};
void generate_shared_inputs(const input_buffers &to, std::uint64_t &state);

// The three arrays of the Memory Bandwidth workload as every workspace starts them.
void initialise_stream(float *a, float *b, float *c);

// Links the 524,288 slots of one chase ring into a single cycle drawn from the next 524,287
// generator outputs (Sattolo's shuffle), as the preparation does for each workspace in turn.
inline constexpr std::uint64_t chase_ring_draws = chase_slots - 1;
void build_chase_ring(std::uint32_t *ring);
void build_chase_ring(std::uint32_t *ring, std::uint64_t &state);

// Generates every shared input and g_ncores workspaces into g_ws, printing the notice to standard
// output (or to `out`).
void prepare_workloads();
void prepare_workloads(std::FILE *out);
// Frees every workspace buffer, g_ws and the shared inputs, in the run driver's fixed order.
void release_workloads();
