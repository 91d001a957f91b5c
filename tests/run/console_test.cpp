/*
 * Checks the text that the console functions print for a run: header, result rows, suite titles,
 * total and the upload question. Most tests print into a captured stream and compare the text
 * exactly, so spacing and line ends are part of what is tested. A result row is made by two calls
 * in a fixed order, first the name cell and then the rest of the line. The flush test uses a real
 * file instead, because it has to see what has left the stream's buffer.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "run/console.h"
#include "tests/support/captured.h"

namespace {

// Fixed values keep the expected header independent of the host. Each test gets its own copy and
// may blank fields in it.
system_info sample_info()
{
    system_info info{};
    std::strcpy(info.cpu, "7447A, altivec supported");
    std::strcpy(info.model, "PowerMac10,2");
    std::strcpy(info.operating_system, "Debian GNU/Linux 12 (bookworm)");
    std::strcpy(info.compiler, "GCC 12.2.0");
    std::strcpy(info.kernel, "Linux 6.1.0-powerpc");
    info.cpu_cores = 1;
    info.cpu_threads = 1;
    info.memory_mb = 1024;
    info.l1_cache_kb = 64;
    info.l2_cache_kb = 512;
    info.l3_cache_kb = 512;
    return info;
}

TEST(console, header_block)
{
    // The header ends with the table's column titles and rule, so rows can follow it directly.
    system_info info = sample_info();
    captured c;
    print_header(c.file, info);
    EXPECT_EQ(c.str(),
              "  kestrun 0.4.2 - multi-core CPU benchmark\n"
              "  ------------------------------------------------------------------\n"
              "  CPU:       7447A, altivec supported\n"
              "  model:     PowerMac10,2\n"
              "  cores:     1 physical / 1 threads\n"
              "  memory:    1024 MB\n"
              "  caches:    L1 64 KB / L2 512 KB / L3 512 KB\n"
              "  OS:        Debian GNU/Linux 12 (bookworm) (PowerPC 32-bit big-endian)\n"
              "  kernel:    Linux 6.1.0-powerpc\n"
              "  compiler:  GCC 12.2.0\n"
              "\n"
              "  TEST                             RATE  UNIT            TIME\n"
              "  --------------------------------------------------------------------------\n");
}

TEST(console, empty_model_and_kernel_print_unknown)
{
    system_info info = sample_info();
    // A zero first byte makes the field an empty string. Model and kernel are then replaced by
    // "unknown", but the operating system is not, which leaves two separate runs of spacing before
    // the platform note.
    info.model[0] = '\0';
    info.kernel[0] = '\0';
    info.operating_system[0] = '\0'; // printed as it is
    captured c;
    print_header(c.file, info);
    std::string s = c.str();
    EXPECT_NE(s.find("  model:     unknown\n"), std::string::npos);
    EXPECT_NE(s.find("  kernel:    unknown\n"), std::string::npos);
    EXPECT_NE(s.find("  OS:         (PowerPC 32-bit big-endian)\n"), std::string::npos);
}

struct row_case {
    int row;
    // The multi result supplies the main line's figure and time. The single result shows up only
    // in the verbose lines, next to the multi figure.
    run_result multi;
    run_result single;
    int verbose;
    std::int32_t ncores;
    const char *expected;
};

TEST(console, result_rows)
{
    // In the verbose latency row the single figure is 0.25 s / (6 x 10^6) = 41.7 ns, and the rates
    // 96.0 and 12.0 are not printed. In the last row 12345678901.25 is exact in binary, so one
    // decimal rounds the tie to the even digit, .2; the 13 characters push the line one column to
    // the right.
    const row_case cases[] = {
        {0,
         {1234.56, 0, 0.523, 20, 1},
         {1234.56, 0, 0.523, 20, 1},
         0,
         1,
         "  Native Integer Math            1234.6  Mops/s         0.52s\n"},
        // Latency: 0.5 s / (6 x 10^6 accesses) = 83.3 ns, whatever the thread count.
        {9,
         {96.0, 0, 0.5, 6, 8},
         {12.0, 0, 0.5, 6, 1},
         0,
         8,
         "  Memory Latency                   83.3  ns/access      0.50s\n"},
        {9,
         {96.0, 0, 0.5, 6, 8},
         {12.0, 0, 0.25, 6, 1},
         1,
         8,
         "  Memory Latency                   83.3  ns/access      0.50s\n"
         "                             dependent-load pointer chase, 2 MiB\n"
         "                             1-core: 41.7 ns/access   8-core: 83.3 ns/access\n"},
        {8,
         {8123.46, 0, 1.5, 40, 8},
         {1015.5, 0, 0.6, 30, 1},
         1,
         8,
         "  Sorting                        8123.5  Mkey-cmp/s     1.50s\n"
         "                             heapsort, 1M uint32\n"
         "                             1-core: 1015.5 Mkey-cmp/s   8-core: 8123.5 Mkey-cmp/s\n"},
        // Wider values push the line, nothing is cut.
        {3,
         {12345678901.25, 0, 12345.678, 1, 1},
         {1, 0, 1, 1, 1},
         0,
         1,
         "  Prime Numbers            12345678901.2  Mcand/s     12345.68s\n"},
    };
    for (const auto &c : cases) {
        captured out;
        // Both calls write to the same stream, so the expected text covers the joined line,
        // including the padding where the two parts meet.
        print_name_cell(out.file, tests[c.row]);
        print_row_rest(out.file, tests[c.row], c.multi, c.single, c.verbose, c.ncores);
        EXPECT_EQ(out.str(), c.expected) << tests[c.row].name;
    }
}

TEST(console, row_and_rule_widths)
{
    captured out;
    print_name_cell(out.file, tests[10]);
    EXPECT_EQ(out.str(),
              "  Memory Bandwidth        "); // nothing after the cell until the test ends
    print_row_rest(out.file, tests[10], {5000.0, 0, 0.75, 16, 2}, {2600.0, 0, 0.7, 16, 1}, 0, 2);
    // 61 columns and the line end. Verbose is 0, so there are no further lines to count.
    EXPECT_EQ(out.str().size(), 61u + 1);
    captured rule;
    print_table_rule(rule.file);
    // 76 columns, indent included, and the line end.
    EXPECT_EQ(rule.str().size(), 76u + 1);
}

TEST(console, titles_and_total)
{
    captured c;
    print_suite_title(c.file, 0);
    print_suite_title(c.file, 1);
    // The duration is in milliseconds: 123456 is printed as 123.46s.
    print_total(c.file, 123456);
    std::string s = c.str();
    EXPECT_EQ(s, "  RAW score suite (architecture assembly)\n"
                 "  REAL score suite (optimised portable C)\n"
                 "  TOTAL DURATION                                              123.46s\n"
                 "\n");
    // The seconds' "s" stands in column 69.
    std::size_t total_line = s.find("  TOTAL");
    // Starting 20 characters in skips the label. Subtracting the line's start and adding 1 turns
    // the offset into a column counted from 1.
    EXPECT_EQ(s.find('s', total_line + 20) - total_line + 1, 69u);
}

// With standard output and standard error in one log, an upload error must land after the total.
TEST(console, total_is_flushed_before_the_upload)
{
    std::FILE *log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    // The stream uses this buffer until it is closed, so it must live at least that long; static
    // storage ensures it. Full buffering matters too: the short total cannot fill the buffer, so
    // without a flush nothing would reach the file.
    static char buffer[BUFSIZ];
    std::setvbuf(log, buffer, _IOFBF, sizeof buffer);
    print_total(log, 1000);
    char written[128] = {};
    // pread goes to the descriptor and bypasses the stream's buffer, so it sees only flushed
    // bytes. Reading one byte less than the array holds keeps a terminating zero for strstr.
    EXPECT_GT(pread(fileno(log), written, sizeof written - 1, 0), 0) << "still buffered";
    EXPECT_NE(std::strstr(written, "TOTAL DURATION"), nullptr);
    std::fclose(log);
}

struct answer_case {
    // 0 asks the user, 1 uploads without asking and 2 declines without asking.
    int mode;
    const char *input; // null: standard input closed at once
    bool upload;
    bool asked;
};

TEST(console, upload_decision)
{
    const char *question = "  Upload this result to http://example.invalid? [y/N] ";
    const char *refused = "  Result was not uploaded.\n";
    // In mode 0 the first character alone decides, in either case: "yes" and "Yes please" agree,
    // while a leading space, an empty line or end of input declines. The long rows check that the
    // rest of a line changes nothing. In modes 1 and 2 the input has no effect.
    const answer_case cases[] = {
        {0, "y\n", true, true},
        {0, "Y\n", true, true},
        {0, "yes\n", true, true},
        {0, "Yes please\n", true, true},
        {0, "y", true, true}, // no line end before end of input
        {0, "\n", false, true},
        {0, "n\n", false, true},
        {0, "no\n", false, true},
        {0, " y\n", false, true},
        {0, "", false, true},
        {0, nullptr, false, true},
        {0, "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\n", true, true},
        {0, "nyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\n", false, true},
        {0, "9\n", false, true}, // 0x39 with bit 0x20 cleared is 0x19, not Y
        {1, "n\n", true, false},
        {2, "y\n", false, false},
    };
    for (const auto &c : cases) {
        const char *text = c.input ? c.input : "";
        // The stream is opened for reading only, so the literal behind the const_cast is not
        // written to. Counting the terminator keeps the size above zero even for an empty text.
        std::FILE *in = fmemopen(const_cast<char *>(text), std::strlen(text) + 1, "r");
        // Null and empty input both become /dev/null, which reports end of file on the first read.
        if (c.input == nullptr || std::strlen(text) == 0) {
            std::fclose(in);
            in = std::fopen("/dev/null", "r");
        }
        captured out;
        bool upload = decide_upload(c.mode, "http://example.invalid", in, out.file);
        std::fclose(in);
        // The refusal line follows every "no", asked or not, and an accepted upload adds nothing
        // after the question. The text is built from the returned decision, which has its own
        // check against the table.
        std::string expected = std::string(c.asked ? question : "") + (upload ? "" : refused);
        EXPECT_EQ(upload, c.upload) << c.mode << " " << text;
        EXPECT_EQ(out.str(), expected) << c.mode << " " << text;
    }
}

} // namespace
