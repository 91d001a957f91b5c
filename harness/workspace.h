#pragma once

#include <cstdint>

struct body;

// One worker's private buffers; sizes and contents are set by prepare_workloads.
struct workspace {
    std::uint8_t *sieve;
    std::uint32_t *compress_work;
    std::uint8_t *cipher_work;
    std::uint8_t *simd_work;
    body *bodies;
    std::uint32_t *sort_work;
    std::uint32_t *chase_ring;
    float *stream_a;
    float *stream_b;
    float *stream_c;
};

// One record per worker; record 0 also serves every single-thread run.
extern workspace *g_ws;
