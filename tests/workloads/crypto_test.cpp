/*
 * Checks the ChaCha20 block function against the published vector, and run_crypto against a
 * separate reference implementation. The reference is held to the same vector, then generates the
 * keystream from which the run_crypto tests build the expected buffer and checksum. Those tests
 * each create a crypto_fixture, which installs a test key in the global g_key and puts the old one
 * back when it goes out of scope.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "harness/catalogue.h"
#include "harness/workspace.h"
#include "tests/support/backend_scope.h"
#include "workloads/chacha20.h"
#include "workloads/inputs.h"
#include "workloads/workloads.h"

namespace {

// A second, deliberately plain ChaCha20 (RFC 8439 section 2.3): the state is an array, the
// quarter round works on indices, the key and nonce are taken as bytes.
std::uint32_t rotl32(std::uint32_t v, int c)
{
    // c must be from 1 to 31, since a shift by 32 is undefined; the quarter round uses 16, 12, 8
    // and 7.
    return (v << c) | (v >> (32 - c));
}

void reference_quarter(std::uint32_t *s, int a, int b, int c, int d)
{
    s[a] += s[b];
    s[d] ^= s[a];
    s[d] = rotl32(s[d], 16);
    s[c] += s[d];
    s[b] ^= s[c];
    s[b] = rotl32(s[b], 12);
    s[a] += s[b];
    s[d] ^= s[a];
    s[d] = rotl32(s[d], 8);
    s[c] += s[d];
    s[b] ^= s[c];
    s[b] = rotl32(s[b], 7);
}

std::uint32_t le(const std::uint8_t *p)
{
    // The top byte is widened to unsigned first, because as an int a value of 0x80 or more would
    // be shifted into the sign bit. Bytes 10 f1 e7 e4 give 0xe4e7f110.
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}

void reference_block(const std::uint8_t key[32], std::uint32_t counter,
                     const std::uint8_t nonce[12], std::uint8_t out[64])
{
    // Words 0 to 3 are the fixed constants, 4 to 11 the key, 12 the counter and 13 to 15 the
    // nonce.
    std::uint32_t state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i)
        state[4 + i] = le(key + 4 * i);
    state[12] = counter;
    for (int i = 0; i < 3; ++i)
        state[13 + i] = le(nonce + 4 * i);
    std::uint32_t working[16];
    std::memcpy(working, state, sizeof working);
    // Each turn is two rounds, the first four calls on the columns of the 4 by 4 state and the
    // last four on its diagonals, so ten turns make the 20 rounds.
    for (int i = 0; i < 10; ++i) {
        reference_quarter(working, 0, 4, 8, 12);
        reference_quarter(working, 1, 5, 9, 13);
        reference_quarter(working, 2, 6, 10, 14);
        reference_quarter(working, 3, 7, 11, 15);
        reference_quarter(working, 0, 5, 10, 15);
        reference_quarter(working, 1, 6, 11, 12);
        reference_quarter(working, 2, 7, 8, 13);
        reference_quarter(working, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) {
        // The input state is added back, which is why the rounds ran on a copy. Without this step
        // the rounds could be undone from the output.
        const std::uint32_t w = working[i] + state[i];
        for (int k = 0; k < 4; ++k)
            out[4 * i + k] = static_cast<std::uint8_t>(w >> (8 * k));
    }
}

// RFC 8439 section 2.3.2: key 00..1f, nonce 00 00 00 09 00 00 00 4a 00 00 00 00, counter 1.
constexpr std::uint8_t rfc_nonce[12] = {0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0};
constexpr std::uint32_t rfc_words[16] = {
    0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
    0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9, 0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
// The first four of the words above in little-endian byte order, so that the reference's byte
// output is checked without going through le().
constexpr std::uint8_t rfc_serialised_start[16] = {0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15,
                                                   0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4};

TEST(chacha20_block, rfc8439_test_vector)
{
    // This local array hides the constant key_bytes, the key size that crypto_fixture uses.
    std::uint8_t key_bytes[32];
    for (int i = 0; i < 32; ++i)
        key_bytes[i] = static_cast<std::uint8_t>(i);
    std::uint32_t key[8], nonce[3];
    for (int j = 0; j < 8; ++j)
        key[j] = load_le32(key_bytes + 4 * j);
    for (int j = 0; j < 3; ++j)
        nonce[j] = load_le32(rfc_nonce + 4 * j);
    // Checks the loading by itself, so that a byte-order mistake is told apart from an error in
    // the block function.
    EXPECT_EQ(key[0], 0x03020100u);
    EXPECT_EQ(nonce[0], 0x09000000u);

    std::uint32_t out[16];
    chacha20_block(key, 1, nonce, out);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(out[i], rfc_words[i]) << "word " << i;

    // The test's own implementation must agree with the published vector too.
    std::uint8_t bytes[64];
    reference_block(key_bytes, 1, rfc_nonce, bytes);
    EXPECT_EQ(0, std::memcmp(bytes, rfc_serialised_start, sizeof rfc_serialised_start));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(le(bytes + 4 * i), rfc_words[i]) << "reference word " << i;
}

// 64 * 16384 = 1048576 bytes. The loops below index vectors of cipher_bytes by this count, so the
// two must change together.
constexpr std::size_t blocks = 16384;

// ws points into buffer, so the buffer must keep its size and the fixture must not be copied: the
// copy's ws would still refer to the first object's buffer.
struct crypto_fixture {
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(cipher_bytes);
    workspace ws{};
    std::uint8_t saved_key[key_bytes];
    backend_scope backend;
    static constexpr std::uint8_t zero_nonce[12] = {};

    crypto_fixture()
    {
        std::memcpy(saved_key, g_key, key_bytes);
        // Gives key bytes that differ from their neighbours, starting 0xa5, 0xb8, 0x9f, so that a
        // misplaced key word shows up.
        for (std::size_t i = 0; i < key_bytes; ++i)
            g_key[i] = static_cast<std::uint8_t>(0xa5 ^ (29 * i));
        ws.cipher_work = buffer.data();
    }
    ~crypto_fixture() { std::memcpy(g_key, saved_key, key_bytes); }
    void fill(std::uint8_t seed)
    {
        // 131 * i alone repeats every 256 bytes; the shifted term adds 1 every 512 bytes, so
        // blocks further apart differ too. With seed 3, byte 0 is 3 and byte 512 is 4.
        for (std::size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = static_cast<std::uint8_t>(seed + 131 * i + (i >> 9));
    }
    // Keystream block `counter` of the test key, by the reference implementation.
    void keystream(std::uint32_t counter, std::uint8_t out[64]) const
    {
        reference_block(g_key, counter, zero_nonce, out);
    }
};

TEST(run_crypto, zero_iterations_return_zero_and_leave_the_buffer)
{
    crypto_fixture f;
    f.fill(7);
    const std::vector<std::uint8_t> before = f.buffer;
    for (std::int32_t backend : {0, 1}) {
        g_c_backend = backend;
        EXPECT_EQ(run_crypto(0, &f.ws), 0u);
        EXPECT_EQ(f.buffer, before);
    }
}

// The buffer starts zeroed, and XOR with zero leaves the keystream itself, so the buffer can be
// compared with it directly. The checksum is the XOR of all its 32-bit words.
TEST(run_crypto, one_iteration_over_zeros_leaves_the_keystream_of_counters_0_to_16383)
{
    crypto_fixture f;
    std::uint32_t expected_sum = 0;
    std::vector<std::uint8_t> expected(cipher_bytes);
    for (std::uint32_t b = 0; b < blocks; ++b) {
        f.keystream(b, &expected[64 * b]);
        for (int i = 0; i < 16; ++i)
            expected_sum ^= le(&expected[64 * b + 4 * i]);
    }
    g_c_backend = 1;
    EXPECT_EQ(run_crypto(1, &f.ws), expected_sum);
    EXPECT_TRUE(f.buffer == expected);
}

TEST(run_crypto, two_iterations_xor_blocks_b_and_16384_plus_b_and_both_suites_agree)
{
    crypto_fixture f;
    f.fill(3);
    const std::vector<std::uint8_t> before = f.buffer;
    std::vector<std::uint8_t> expected = before;
    std::uint32_t expected_sum = 0;
    std::uint8_t block[64];
    // The counter runs on into the second iteration: 16384 falls on block 0 again. If it
    // restarted, the second pass would cancel the first and restore the original buffer.
    for (std::uint32_t counter = 0; counter < 2 * blocks; ++counter) {
        f.keystream(counter, block);
        for (int k = 0; k < 64; ++k)
            expected[64 * (counter % blocks) + k] ^= block[k];
        // The sum takes the keystream words, not the encrypted data.
        for (int i = 0; i < 16; ++i)
            expected_sum ^= le(block + 4 * i);
    }
    for (std::int32_t backend : {0, 1}) {
        // The cipher works in place, so each suite needs the original contents again.
        f.buffer = before;
        g_c_backend = backend;
        EXPECT_EQ(run_crypto(2, &f.ws), expected_sum) << "backend " << backend;
        EXPECT_TRUE(f.buffer == expected) << "backend " << backend;
    }
}

// The second call starts from the data the first one left, yet must return the same value. That
// also requires the counter to start afresh on each call. The upper half is zero because the
// checksum is a 32-bit XOR.
TEST(run_crypto, checksum_depends_on_the_count_not_on_the_buffer)
{
    crypto_fixture f;
    f.fill(0);
    const std::uint64_t first = run_crypto(1, &f.ws);
    EXPECT_EQ(run_crypto(1, &f.ws), first) << "the first call changed the buffer";
    EXPECT_EQ(first >> 32, 0u);
}

} // namespace
