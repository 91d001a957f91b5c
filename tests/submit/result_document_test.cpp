/*
 * Pins the exact text of the result document: member order, number formats, escaping, the latency
 * figure and what happens when the buffer is too small. The sample functions provide the input,
 * and expected_tests writes the test arrays again from the same formulas and a separate copy of
 * the catalogue, so a change to one side needs the same change on the other. Most checks render a
 * whole document and compare or search its text. The capacity checks fill the buffer with a marker
 * byte first, so that a write beyond the permitted size is seen.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness/catalogue.h"
#include "submit/result_document.h"

namespace {

// None of these texts holds a character that needs escaping, so the expected document can quote
// them as they are.
system_info sample_info()
{
    system_info info{};
    std::strcpy(info.cpu, "PowerPC G4 7447A");
    std::strcpy(info.model, "PowerMac10,1");
    std::strcpy(info.operating_system, "Debian GNU/Linux 12 (bookworm)");
    std::strcpy(info.compiler, "GCC 13.3.0");
    std::strcpy(info.kernel, "Linux 6.1.0-powerpc");
    info.cpu_cores = 1;
    info.cpu_threads = 2;
    info.memory_mb = 1024;
    info.l1_cache_kb = 64;
    info.l2_cache_kb = 512;
    info.l3_cache_kb = 512;
    return info;
}

// The index of memory_latency in the catalogue, counted from 0. It must follow if the rows are
// reordered, because this row alone gets its own figures and a display metric that differs from
// its rate.
constexpr int latency_row = 9;

// Figures chosen so that every "%.17g" text is exact and obvious: integers, quarters, and for
// the latency row 976.5625 s over one iteration of 10^6 accesses = 976562.5 ns per access.
struct suite_results {
    run_result multicore[test_count];
    run_result singlecore[test_count];
};

// Makes the figures of one suite, 0 for the raw tests and 1 for the real ones. They differ by
// suite, by row and by thread mode, so swapped arrays or rows change the document.
suite_results sample_results(int suite)
{
    suite_results r{};
    for (int i = 0; i < test_count; ++i) {
        std::uint64_t top = 18446744073709551615ull;
        // For suite 1 and i = 2 this gives rate 31, checksum 2^64 - 1 - 2 - 100 =
        // 18446744073709551513, 0.4 s, 3 iterations and 2 threads.
        r.multicore[i] = {10.0 * (i + 1) + suite, top - i - 100u * suite, suite == 0 ? 0.5 : 0.4,
                          std::uint64_t(i + 1), 2};
        // For the same suite and row: rate 3.25, checksum 102, 0.25 s, 6 iterations and 1 thread.
        r.singlecore[i] = {(i + 1) + 0.25, std::uint64_t(i + 100 * suite), 0.25,
                           std::uint64_t(2 * (i + 1)), 1};
    }
    // Only the time and the iterations are replaced. The rate keeps its value from the loop, so a
    // latency metric wrongly copied from the rate would show.
    r.multicore[latency_row].seconds = 976.5625;
    r.multicore[latency_row].iterations = 1;
    r.singlecore[latency_row].seconds = 976.5625;
    r.singlecore[latency_row].iterations = 1;
    return r;
}

// The catalogue as the document must show it, typed independently of harness/catalogue.cpp.
struct row_text {
    // The two numbers are kept as text, because they are pasted into the expected document without
    // any formatting.
    const char *id, *name, *detail, *unit, *start, *work;
};
// The order matters as much as the words: expected_tests pairs row i here with result i of the
// samples.
const row_text rows[test_count] = {
    {"native_integer", "Native Integer Math", "common 32-bit multiply/add/rotate mix", "Mops/s",
     "20", "1600000"},
    {"wide_integer", "Wide Integer Math", "PPC32 integer ALU and software 64-bit arithmetic",
     "Mops/s", "20", "2400000"},
    {"floating_point", "Floating Point Math", "PowerPC scalar double-precision floating point",
     "Mops/s", "20", "2000000"},
    {"primes", "Prime Numbers", "sieve of Eratosthenes to 2M", "Mcand/s", "1", "2000000"},
    {"extended_instructions", "Extended Instructions",
     "runtime-selected PS, VSX, AltiVec, or scalar", "Mops/s", "10", "3200000"},
    {"compression", "Compression", "LZ77 match finder, 4 MiB corpus", "MB/s", "1", "4194304"},
    {"encryption", "Encryption", "ChaCha20, 20 rounds, 1 MiB", "MB/s", "4", "1048576"},
    {"physics", "Physics", "512-body direct-sum gravity", "Mpair/s", "4", "262144"},
    {"sorting", "Sorting", "heapsort, 1M uint32", "Mkey-cmp/s", "1", "20971520"},
    {"memory_latency", "Memory Latency", "dependent-load pointer chase, 2 MiB", "ns/access", "1",
     "1000000"},
    {"memory_bandwidth", "Memory Bandwidth", "STREAM triad, 12 MiB working set per thread", "MB/s",
     "16", "12582912"},
};

// Writes the objects of one test array, separated by commas but without the enclosing brackets,
// which the caller adds.
std::string expected_tests(int suite)
{
    std::string text;
    for (int i = 0; i < test_count; ++i) {
        std::uint64_t top = 18446744073709551615ull;
        bool latency = i == latency_row;
        // The multi-thread rates are whole numbers, which "%.17g" prints without a decimal point:
        // 10.0 becomes "10".
        std::string multi_rate = std::to_string(10 * (i + 1) + suite);
        std::string single_rate = std::to_string(i + 1) + ".25";
        // 0.4 has no exact binary form, so 17 significant digits show the nearest double,
        // 0.40000000000000002, while 0.5 and 0.25 stay short.
        std::string multi_seconds = latency      ? "976.5625"
                                    : suite == 0 ? "0.5"
                                                 : "0.40000000000000002";
        std::string single_seconds = latency ? "976.5625" : "0.25";
        if (i > 0)
            text += ",";
        // The display metric repeats the rate except in the latency row, where it is the time per
        // access. The checksum stands in quotes, as a reader that keeps numbers as doubles would
        // round values near 2^64.
        text += std::string("{\"id\":\"") + rows[i].id + "\",\"name\":\"" + rows[i].name +
                "\",\"detail\":\"" + rows[i].detail + "\",\"unit\":\"" + rows[i].unit +
                "\",\"start_iterations\":" + rows[i].start +
                ",\"work_per_iteration\":" + rows[i].work +
                ",\"multicore\":{\"display_metric\":" + (latency ? "976562.5" : multi_rate) +
                ",\"rate\":" + multi_rate + ",\"seconds\":" + multi_seconds +
                ",\"iterations\":" + (latency ? "1" : std::to_string(i + 1)) +
                ",\"threads\":2,\"checksum\":\"" + std::to_string(top - i - 100u * suite) +
                "\"},\"singlecore\":{\"display_metric\":" + (latency ? "976562.5" : single_rate) +
                ",\"rate\":" + single_rate + ",\"seconds\":" + single_seconds +
                ",\"iterations\":" + (latency ? "1" : std::to_string(2 * (i + 1))) +
                ",\"threads\":1,\"checksum\":\"" + std::to_string(i + 100 * suite) + "\"}}";
    }
    return text;
}

// Builds a document from both sample suites and a fixed duration, and returns a copy, so the
// static buffer can be used again by the next call.
std::string render(const system_info &info, const system_environment &environment)
{
    suite_results raw = sample_results(0), real = sample_results(1);
    static char buffer[result_document_capacity];
    int length = build_result_document(&info, raw.multicore, raw.singlecore, real.multicore,
                                       real.singlecore, 123456, &environment, buffer);
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the function then returns an empty string by hand.
    EXPECT_GE(length, 0);
    if (length < 0)
        return {};
    // The two lengths agree only if the text ends in a NUL at the returned length and holds none
    // before it.
    EXPECT_EQ(std::strlen(buffer), static_cast<std::size_t>(length));
    return std::string(buffer, static_cast<std::size_t>(length));
}

// Returns the first member with this key as "key":value, or a text that matches no member if there
// is none. It stops at the next comma or brace, so it suits only values without them: "model"
// would come back as "model":"PowerMac10.
std::string member(const std::string &document, const std::string &key)
{
    std::size_t at = document.find("\"" + key + "\":");
    if (at == std::string::npos)
        return "<missing>";
    std::size_t end = document.find_first_of(",}", at);
    return document.substr(at, end - at);
}

} // namespace

TEST(result_document, renders_the_whole_run_byte_for_byte)
{
    // The order here is average load, peak load, free memory, process count and sample seconds;
    // the document puts the sample seconds first.
    system_environment environment{12.5, 25.0, 600, 87, 10};
    std::string expected =
        "{\"cpu\":\"PowerPC G4 7447A\",\"model\":\"PowerMac10,1\",\"cpu_cores\":1,"
        "\"cpu_threads\":2,\"architecture\":\"PowerPC 32-bit big-endian\",\"l1_cache_kb\":64,"
        "\"l2_cache_kb\":512,\"l3_cache_kb\":512,\"memory_mb\":1024,"
        "\"operating_system\":\"Debian GNU/Linux 12 (bookworm)\",\"compiler\":\"GCC 13.3.0\","
        "\"velmora_version\":\"0.4.2\",\"workload_suite\":\"kestrun-cpu-v2\","
        "\"duration_ms\":123456,\"score_details\":{"
        "\"minimum_test_seconds\":0.40000000000000002,\"repeats\":3,"
        "\"system_environment\":{\"kernel\":\"Linux 6.1.0-powerpc\",\"sample_seconds\":10,"
        "\"background_cpu_average_percent\":12.5,\"background_cpu_peak_percent\":25,"
        "\"available_memory_mb\":600,\"process_count\":87},"
        "\"raw_tests\":[" +
        expected_tests(0) + "],\"real_tests\":[" + expected_tests(1) + "]}}";
    std::string document = render(sample_info(), environment);
    EXPECT_EQ(document, expected);
    EXPECT_EQ(document.find('\n'), std::string::npos);
}

TEST(result_document, escapes_machine_texts_and_keeps_the_largest_checksum)
{
    system_info info = sample_info();
    // The literal is split before the "e" because a hexadecimal escape takes in all the hex digits
    // that follow, and "\x9fe" would be read as one character. The byte 0x01 must vanish from the
    // output, while 0x7f and the UTF-8 bytes must pass unchanged.
    std::strcpy(info.cpu, "Big \"G4\" \\ 7447A\t\x01 Gr\xc3\xb6\xc3\x9f"
                          "e \x7f");
    std::strcpy(info.kernel, "Linux\r\n6.1");
    std::string document = render(info, environment_not_measured);
    EXPECT_NE(document.find("{\"cpu\":\"Big \\\"G4\\\" \\\\ 7447A\\t Gr\xc3\xb6\xc3\x9f"
                            "e \x7f\","),
              std::string::npos)
        << document.substr(0, 80);
    EXPECT_NE(document.find("\"kernel\":\"Linux\\r\\n6.1\""), std::string::npos);
    // The first multi-thread checksum of the RAW suite is 2^64 - 1.
    EXPECT_EQ(member(document, "checksum"), "\"checksum\":\"18446744073709551615\"");
}

TEST(result_document, an_unmeasured_environment_sends_zeros_and_minus_one)
{
    system_info info = sample_info();
    std::string document = render(info, environment_not_measured);
    // The expected piece runs on into the raw tests, so an additional member at the end of the
    // environment would fail it too.
    EXPECT_NE(document.find("\"system_environment\":{\"kernel\":\"Linux 6.1.0-powerpc\","
                            "\"sample_seconds\":0,\"background_cpu_average_percent\":0,"
                            "\"background_cpu_peak_percent\":0,\"available_memory_mb\":-1,"
                            "\"process_count\":-1},\"raw_tests\":[{\"id\":\"native_integer\""),
              std::string::npos);
}

TEST(result_document, latency_sends_nanoseconds_per_access_whatever_the_threads)
{
    // 8 threads, 4 iterations of 10^6 accesses in 0.5 s: 125 ns per access, rate 64.
    suite_results raw = sample_results(0), real = sample_results(1);
    // 0.5 s / (4 * 10^6) is 125 ns for 8 threads as well as for 1. Dividing by the thread count as
    // well would give 15.625 for the first of them.
    raw.multicore[latency_row] = {64.0, 7, 0.5, 4, 8};
    raw.singlecore[latency_row] = {8.0, 7, 0.5, 4, 1};
    static char buffer[result_document_capacity];
    system_info info = sample_info();
    ASSERT_GT(build_result_document(&info, raw.multicore, raw.singlecore, real.multicore,
                                    real.singlecore, 1, &environment_not_measured, buffer),
              0);
    std::string document = buffer;
    std::size_t row = document.find("{\"id\":\"memory_latency\"");
    ASSERT_NE(row, std::string::npos);
    for (const char *part :
         {"\"multicore\":{\"display_metric\":", "\"singlecore\":{\"display_metric\":"}) {
        // Each test object has these members, so the search starts at the latency row; from the
        // beginning it would find the first test's metric.
        std::size_t at = document.find(part, row);
        ASSERT_NE(at, std::string::npos);
        double metric = std::strtod(document.c_str() + at + std::strlen(part), nullptr);
        // The quotient need not be exact in binary, hence a tolerance instead of a comparison of
        // texts.
        EXPECT_NEAR(metric, 125.0, 1e-9) << part;
    }
    EXPECT_NE(document.find("\"rate\":64,\"seconds\":0.5,\"iterations\":4,\"threads\":8,", row),
              std::string::npos);
}

TEST(json_escape, escapes_drops_and_copies)
{
    // Quotes, backslashes, tabs, line feeds and carriage returns become two characters each. Other
    // control characters below 0x20 are dropped, and 0x7f and bytes from 0x80 up are copied, which
    // keeps UTF-8 whole.
    struct {
        const char *source, *expected;
    } cases[] = {
        {"plain", "plain"},
        {"a\"b\\c\td", "a\\\"b\\\\c\\td"},
        {"line\nreturn\r", "line\\nreturn\\r"},
        {"x\x01y\x1fz\x7f", "xyz\x7f"},
        {"Gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char out[64];
        json_escape(c.source, out, sizeof out);
        EXPECT_STREQ(out, c.expected) << c.source;
    }
}

TEST(json_escape, stops_at_the_capacity_without_splitting_a_pair)
{
    // The capacity includes the NUL, so 4 leaves room for 3 characters: a and an escaped quote
    // fit, but after "ab" the pair needs two places and only one is left. Output ends at the first
    // character that does not fit, so "\"x" in 2 gives nothing, not "x". Dropped characters take
    // no room, which is why q still fits in 2. Three backslashes in 6 yield two pairs, as the
    // third would need a sixth character.
    struct {
        const char *source;
        std::size_t capacity;
        const char *expected;
    } cases[] = {
        {"abcdef", 4, "abc"}, {"abc", 4, "abc"}, {"a\"", 4, "a\\\""},   {"ab\"", 4, "ab"},
        {"\"x", 2, ""},       {"abc", 1, ""},    {"\x01\x02q", 2, "q"}, {"\\\\\\", 6, "\\\\\\\\"},
    };
    for (const auto &c : cases) {
        char out[16];
        std::memset(out, 'Z', sizeof out);
        json_escape(c.source, out, c.capacity);
        EXPECT_STREQ(out, c.expected) << c.source << " in " << c.capacity;
        for (std::size_t i = c.capacity; i < sizeof out; ++i)
            EXPECT_EQ(out[i], 'Z') << "byte " << i << " written for " << c.source;
    }
    // The longest machine texts made only of escaped characters are never cut.
    std::string quotes(255, '"');
    // 255 quotes become 510 characters, which with the NUL take 511 of the 512 bytes.
    char out[512];
    json_escape(quotes.c_str(), out, sizeof out);
    EXPECT_EQ(std::strlen(out), 510u);
}

TEST(result_document, fails_as_a_whole_when_the_buffer_is_too_small)
{
    suite_results raw = sample_results(0), real = sample_results(1);
    system_info info = sample_info();
    static char full[result_document_capacity];
    int length = build_result_document(&info, raw.multicore, raw.singlecore, real.multicore,
                                       real.singlecore, 5, &environment_not_measured, full);
    ASSERT_GT(length, 0);
    std::size_t needed = static_cast<std::size_t>(length) + 2; // the NUL and one spare byte

    // The 16 bytes beyond the needed size give an overrun a place to show, even at the largest
    // capacity.
    std::vector<char> buffer(needed + 16);
    // The sizes run from no room at all to one byte too few. The last, needed - 1, would hold the
    // text and its NUL but not the spare byte, and must fail like the others.
    std::size_t capacities[] = {0, 1, 100, 2000, 6000, needed - 400, needed - 5, needed - 1};
    for (std::size_t capacity : capacities) {
        std::fill(buffer.begin(), buffer.end(), 'Z');
        EXPECT_EQ(render_result_document(&info, raw.multicore, raw.singlecore, real.multicore,
                                         real.singlecore, 5, &environment_not_measured,
                                         buffer.data(), capacity),
                  -1)
            << capacity;
        // An ASSERT stops at the first overwritten byte, where an EXPECT could report thousands of
        // them.
        for (std::size_t i = capacity; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 'Z') << "byte " << i << " written with capacity " << capacity;
    }
    EXPECT_EQ(render_result_document(&info, raw.multicore, raw.singlecore, real.multicore,
                                     real.singlecore, 5, &environment_not_measured, buffer.data(),
                                     needed),
              length);
    // With exactly the needed size the text is the same as in the full buffer, so a tight fit cuts
    // nothing off.
    EXPECT_STREQ(buffer.data(), full);
}

TEST(result_document, a_test_object_that_does_not_fit_whole_is_not_counted)
{
    suite_results raw = sample_results(0);
    static char buffer[result_document_capacity];
    std::size_t length = 0;
    // The length is both input and output: the place where appending starts, and afterwards the
    // end of the last object that fitted whole.
    ASSERT_TRUE(append_result_tests(buffer, &length, raw.multicore, raw.singlecore));
    EXPECT_EQ(length, std::strlen(buffer));
    EXPECT_EQ(buffer[0], '{');
    // The comma before the second object stands right after the first one, so its position is also
    // the first object's length without a NUL.
    std::size_t first = std::string(buffer).find(",{\"id\":\"wide_integer\"");
    ASSERT_NE(first, std::string::npos);

    // Room for exactly the first object's text but not its NUL: nothing is appended.
    length = result_document_capacity - first;
    EXPECT_FALSE(append_result_tests(buffer, &length, raw.multicore, raw.singlecore));
    // The first object did not fit, so the length must stay where it was, as if the call had not
    // been made.
    EXPECT_EQ(length, result_document_capacity - first);

    // One byte more: the first object fits, the second does not.
    length = result_document_capacity - first - 1;
    EXPECT_FALSE(append_result_tests(buffer, &length, raw.multicore, raw.singlecore));
    // capacity - first - 1 plus the first object's length is capacity - 1, the index of the
    // buffer's last byte, which the NUL takes. The call still returns false because the second
    // object is missing, but the first one is counted.
    EXPECT_EQ(length, result_document_capacity - 1);
    // The 22 characters are the opening brace and the whole id member, enough to show that the
    // object was written at the given offset.
    EXPECT_EQ(std::strncmp(buffer + result_document_capacity - first - 1,
                           "{\"id\":\"native_integer\"", 22),
              0);

    // The text already fills the buffer, so there is not even room for a NUL, and the call must
    // refuse.
    length = result_document_capacity;
    EXPECT_FALSE(append_result_tests(buffer, &length, raw.multicore, raw.singlecore));
}
