/*
 * Runs the two compression kernels over the same bytes and demands the same return value and the
 * same table. The tests share expect_same_pass and differ only in input: very short lengths,
 * constructed patterns, and text of up to 4 MiB.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/assembled.h"
#include "tests/support/lz_inputs.h"
#include "workloads/kernels/kernels.h"

// kr_compress against its portable reference: the estimate and every table entry left behind.
// On PowerPC this runs the assembly; elsewhere it skips.
namespace {

void expect_same_pass(const std::vector<std::uint8_t> &in, std::uint64_t length,
                      const std::string &what)
{
    // The tables start with different fillings on purpose: an entry that both kernels left
    // unwritten would differ, so equality also shows that old content does not survive, even for
    // length 0.
    std::vector<std::uint32_t> table(65536, 0x01234567u);
    std::vector<std::uint32_t> reference(65536, 0x89abcdefu);
    const std::uint64_t got = kr_compress(in.data(), length, table.data());
    const std::uint64_t expected = kr_compress_portable(in.data(), length, reference.data());
    EXPECT_EQ(got, expected) << what;
    // Compared as a bool so that a failure does not print table contents.
    EXPECT_TRUE(table == reference) << what << ": tables differ";
}

TEST(kr_compress, short_lengths)
{
    SKIP_UNLESS_ASSEMBLED();
    const auto text = lz_inputs::text(16, 3);
    const std::vector<std::uint8_t> same(16, 'q');
    // Shorter lengths pass a prefix of the same 16 bytes, so the kernel has to respect the length
    // it is given.
    for (std::uint64_t length = 0; length <= 16; ++length) {
        expect_same_pass(text, length, "text, length " + std::to_string(length));
        expect_same_pass(same, length, "equal bytes, length " + std::to_string(length));
    }
}

TEST(kr_compress, constructed_inputs)
{
    SKIP_UNLESS_ASSEMBLED();
    // Several cases come in neighbouring pairs, such as 65535 and 65536 or 18 and 19, so a
    // comparison that is off by one in a kernel shows up in one of the two.
    const struct {
        const char *what;
        std::vector<std::uint8_t> input;
    } cases[] = {
        {"500 equal bytes", std::vector<std::uint8_t>(500, 'a')},
        {"byte pairs cycle", lz_inputs::byte_pairs_cycle()},
        {"window 65535", lz_inputs::window_input(65535)},
        {"window 65536", lz_inputs::window_input(65536)},
        {"match 18", lz_inputs::match_input(18)},
        {"match 19", lz_inputs::match_input(19)},
        {"literals 14", lz_inputs::literal_input(13)},
        {"literals 15", lz_inputs::literal_input(14)},
    };
    for (const auto &c : cases) {
        // An empty input would let the kernels agree without exercising the intended case.
        ASSERT_FALSE(c.input.empty()) << c.what;
        expect_same_pass(c.input, c.input.size(), c.what);
    }
}

TEST(kr_compress, text)
{
    SKIP_UNLESS_ASSEMBLED();
    // 17 carries on where the short lengths stop at 16.
    for (const std::size_t bytes : {17u, 1000u, 5000u}) {
        expect_same_pass(lz_inputs::text(bytes, 99), bytes, std::to_string(bytes) + " bytes");
    }
    expect_same_pass(lz_inputs::text(4194304, 2026), 4194304, "4 MiB");
}

} // namespace
