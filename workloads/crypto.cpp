#include "harness/workspace.h"
#include "workloads/chacha20.h"
#include "workloads/inputs.h"
#include "workloads/workloads.h"

// One iteration XORs 16384 blocks of ChaCha20 keystream (key g_key, nonce 0) into cipher_work in
// place, byte by byte. The block counter starts at 0 in every call and runs on across iterations,
// wrapping at 2^32. Both suites run this same code. Checksum: XOR of every keystream word, so it
// depends only on the key and the count, never on the buffer.
std::uint64_t run_crypto(std::uint64_t iterations, workspace *ws)
{
    return encrypt_iterations(g_key, iterations, ws->cipher_work);
}

std::uint64_t encrypt_iterations(const std::uint8_t *key_bytes, std::uint64_t iterations,
                                 std::uint8_t *buffer)
{
    if (iterations == 0) {
        return 0;
    }
    std::uint32_t key[8];
    for (int j = 0; j < 8; ++j) {
        key[j] = load_le32(key_bytes + 4 * j);
    }
    const std::uint32_t nonce[3] = {0, 0, 0};
    std::uint32_t sum = 0;
    std::uint32_t counter = 0;
    for (std::uint64_t i = 0; i < iterations; ++i) {
        std::uint8_t *p = buffer;
        for (std::uint32_t b = 0; b < crypto_blocks_per_iteration; ++b, ++counter, p += 64) {
            std::uint32_t out[16];
            chacha20_block(key, counter, nonce, out);
            for (int j = 0; j < 16; ++j) {
                const std::uint32_t w = out[j];
                sum ^= w;
                p[4 * j + 0] ^= static_cast<std::uint8_t>(w);
                p[4 * j + 1] ^= static_cast<std::uint8_t>(w >> 8);
                p[4 * j + 2] ^= static_cast<std::uint8_t>(w >> 16);
                p[4 * j + 3] ^= static_cast<std::uint8_t>(w >> 24);
            }
        }
    }
    return sum;
}
