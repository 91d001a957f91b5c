#include "workloads/inputs.h"
// TODO(pending): generator
std::uint64_t rng_state = rng_seed;
std::uint8_t *g_corpus, *g_cipher_src, *g_simd_src;
std::uint8_t g_key[key_bytes];
std::uint32_t *g_sort_src;
body *g_bodies_src;
std::uint64_t rng_next() { return 0; }
void prepare_workloads() {}
void release_workloads() {}
