#pragma once

// The ChaCha20 block function of RFC 8439: 20 rounds (ten double rounds) over the input state
// sigma | key | counter | nonce, then the word-wise feed-forward of that state.

#include <bit>
#include <cstdint>

#include "workloads/byte_order.h"

#define KESTRUN_CHACHA_QUARTER(a, b, c, d) \
    a += b;                                \
    d = std::rotl(d ^ a, 16);              \
    c += d;                                \
    b = std::rotl(b ^ c, 12);              \
    a += b;                                \
    d = std::rotl(d ^ a, 8);               \
    c += d;                                \
    b = std::rotl(b ^ c, 7);

// Key words are the little-endian values of key bytes 4j..4j+3 (load_le32); the sixteen output
// words are written to out. The state lives in locals: nothing but out is stored. Always inlined,
// so that the encryption loop makes no call and out stays in registers where the target has
// enough.
[[gnu::always_inline]] inline void chacha20_block(const std::uint32_t key[8], std::uint32_t counter,
                                                  const std::uint32_t nonce[3],
                                                  std::uint32_t out[16])
{
    constexpr std::uint32_t s0 = 0x61707865, s1 = 0x3320646e, s2 = 0x79622d32, s3 = 0x6b206574;
    std::uint32_t x0 = s0, x1 = s1, x2 = s2, x3 = s3;
    std::uint32_t x4 = key[0], x5 = key[1], x6 = key[2], x7 = key[3];
    std::uint32_t x8 = key[4], x9 = key[5], x10 = key[6], x11 = key[7];
    std::uint32_t x12 = counter, x13 = nonce[0], x14 = nonce[1], x15 = nonce[2];
    for (int round = 0; round < 10; ++round) {
        KESTRUN_CHACHA_QUARTER(x0, x4, x8, x12)
        KESTRUN_CHACHA_QUARTER(x1, x5, x9, x13)
        KESTRUN_CHACHA_QUARTER(x2, x6, x10, x14)
        KESTRUN_CHACHA_QUARTER(x3, x7, x11, x15)
        KESTRUN_CHACHA_QUARTER(x0, x5, x10, x15)
        KESTRUN_CHACHA_QUARTER(x1, x6, x11, x12)
        KESTRUN_CHACHA_QUARTER(x2, x7, x8, x13)
        KESTRUN_CHACHA_QUARTER(x3, x4, x9, x14)
    }
    out[0] = x0 + s0;
    out[1] = x1 + s1;
    out[2] = x2 + s2;
    out[3] = x3 + s3;
    out[4] = x4 + key[0];
    out[5] = x5 + key[1];
    out[6] = x6 + key[2];
    out[7] = x7 + key[3];
    out[8] = x8 + key[4];
    out[9] = x9 + key[5];
    out[10] = x10 + key[6];
    out[11] = x11 + key[7];
    out[12] = x12 + counter;
    out[13] = x13 + nonce[0];
    out[14] = x14 + nonce[1];
    out[15] = x15 + nonce[2];
}

#undef KESTRUN_CHACHA_QUARTER
