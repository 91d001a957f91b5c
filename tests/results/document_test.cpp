/*
 * Feeds documents to read_submission and checks the fields it fills, or the status and reason it
 * refuses with. A sound document comes from rendered_document, and the refusal tests damage it in
 * two ways. Edits to a parsed JSON tree cover wrong members, types, ranges and figures that
 * contradict each other, while edits to the text cover what such a tree can't express, such as
 * duplicate members, NaN or truncated input. Text that isn't JSON is expected to give 400, and
 * JSON that breaks a rule 422.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "harness/catalogue.h"
#include "harness/runner.h"
#include "results/intake/document.h"
#include "submit/result_document.h"

#include "documents.h"

namespace {

using json = nlohmann::json;

// Base of the made-up checksums near the top of the range: the raw multicore figure of row 10 is
// expected to carry this value minus 10, while the real single-core figure of row 9 carries just
// 9.
constexpr std::uint64_t top_checksum = made_up_top_checksum;

// The default name holds quotes, a backslash and a tab, which JSON must escape, so reading it back
// unchanged exercises both the writer's escaping and the reader's decoding.
std::string rendered_document(const char *cpu = "PowerPC \"G4\" \\ 7447A\tA")
{
    return made_up_document(cpu);
}

// Drops the parsed fields and keeps only the status and reason, which is all the refusal tests
// look at.
document_check check(const std::string &body)
{
    submission s{};
    return read_submission(body, &s);
}

TEST(read_submission, takes_every_field_of_the_programs_document)
{
    submission s{};
    const document_check c = read_submission(rendered_document(), &s);
    // ASSERT leaves the test here on a refusal, so the expectations below don't report fields that
    // were never filled.
    ASSERT_EQ(c.status, 0) << c.reason;
    EXPECT_EQ(s.cpu, "PowerPC \"G4\" \\ 7447A\tA");
    EXPECT_EQ(s.kernel, "Linux 6.1.0-32-powerpc");
    EXPECT_EQ(s.cpu_threads, 2);
    EXPECT_EQ(s.version, "0.4.2");
    EXPECT_EQ(s.workload_suite, "kestrun-cpu-v2");
    EXPECT_EQ(s.duration_ms, 80000u);
    EXPECT_EQ(s.available_memory_mb, -1);
    const measurement &m = s.results[figure_index({test_set::raw, 10, thread_mode::multicore})];
    EXPECT_EQ(m.checksum, top_checksum - 10);
    EXPECT_EQ(m.threads, 2);
    EXPECT_EQ(m.iterations, 26u);
    // Memory latency: nanoseconds per access, from seconds and iterations.
    const measurement &latency =
        s.results[figure_index({test_set::real, 9, thread_mode::singlecore})];
    // 0.4375 s over 10 iterations of 1e6 accesses is 4.375e-8 s, so 43.75 ns an access. This
    // figure is a time, where lower is better, and not a rate.
    EXPECT_DOUBLE_EQ(latency.display_metric, 0.4375 / (10.0 * 1e6) * 1e9);
    EXPECT_EQ(latency.checksum, 9u);
}

TEST(read_submission, keeps_hostile_text_verbatim)
{
    // Quotes, SQL and markup must come back byte for byte: reading neither escapes nor strips
    // them. The last literal is split because a hex escape takes in the hex digits that follow it,
    // and the first letter of "evil" is one.
    for (const char *cpu : {"'; DROP TABLE results; --", "<script>alert(1)</script>",
                            "\"><img src=x onerror=alert(1)>",
                            "\xe2\x80\xae"
                            "evil"}) {
        submission s{};
        const document_check c = read_submission(rendered_document(cpu), &s);
        ASSERT_EQ(c.status, 0) << cpu << ": " << c.reason;
        EXPECT_EQ(s.cpu, cpu);
    }
}

struct edit_case {
    const char *name;
    // Takes the tree by reference, so it can change one member or replace the whole document, as
    // the top level array case does.
    std::function<void(json &)> edit;
    // A part of the expected message, not all of it. Often it includes the member's path, which
    // shows that the intended check refused the document and not some other one.
    const char *reason;
};

json &measurement_of(json &d, const char *set, int row, const char *mode)
{
    // Returns a reference into d, so assigning to it edits the document. The non-const operator[]
    // adds a missing key instead of failing, so a misspelt set or mode would create a new member.
    return d["score_details"][set][row][mode];
}

TEST(read_submission, refuses_documents_that_fail_a_check)
{
    const edit_case cases[] = {
        {"missing member", [](json &d) { d.erase("model"); }, "model: missing"},
        {"extra member", [](json &d) { d["extra"] = 1; }, "extra: not a member"},
        {"extra nested member",
         [](json &d) { measurement_of(d, "raw_tests", 3, "multicore")["note"] = "x"; },
         "raw_tests[3].multicore.note: not a member"},
        {"top level array", [](json &d) { d = json::array(); }, "document: must be an object"},
        {"number as text", [](json &d) { d["cpu"] = 5; }, "cpu: must be a string"},
        {"text as number", [](json &d) { d["cpu_cores"] = "2"; }, "cpu_cores: must be an integer"},
        {"name too long", [](json &d) { d["cpu"] = std::string(256, 'x'); }, "longer than 255"},
        {"empty name", [](json &d) { d["cpu"] = ""; }, "cpu: must not be empty"},
        {"NUL in name", [](json &d) { d["model"] = std::string("G4\0x", 4); },
         "model: contains a control character"},
        {"control byte", [](json &d) { d["compiler"] = "GCC\x01"; }, "control character"},
        {"unknown suite", [](json &d) { d["workload_suite"] = "kestrun-cpu-v3"; }, "not known"},
        {"unknown version", [](json &d) { d["velmora_version"] = "9.9.9"; }, "not known"},
        {"architecture", [](json &d) { d["architecture"] = "x86-64"; }, "architecture: must be"},
        {"no threads", [](json &d) { d["cpu_threads"] = 0; }, "cpu_threads: must be from 1"},
        {"repeats", [](json &d) { d["score_details"]["repeats"] = 4; }, "repeats: must be 3"},
        {"threshold", [](json &d) { d["score_details"]["minimum_test_seconds"] = 0.5; },
         "must be 0.4"},
        {"percent over 100",
         [](json &d) {
             // Just above the upper bound of 100.
             d["score_details"]["system_environment"]["background_cpu_peak_percent"] = 101;
         },
         "background_cpu_peak_percent: out of range"},
        {"ten rows", [](json &d) { d["score_details"]["raw_tests"].erase(10); },
         "must hold 11 tests, not 10"},
        {"twelve rows",
         [](json &d) {
             json &a = d["score_details"]["real_tests"];
             // Repeats the last row, so the twelfth entry is a well-formed test and the number of
             // rows is what is wrong.
             a.push_back(a[10]);
         },
         "real_tests: must hold 11 tests, not more"},
        {"rows out of order",
         [](json &d) {
             json &a = d["score_details"]["raw_tests"];
             // Both rows stay intact and only their places change. The expected reason names the
             // row but no member, so it doesn't depend on which difference is found first.
             std::swap(a[0], a[1]);
         },
         "raw_tests[0]."},
        {"renamed row", [](json &d) { d["score_details"]["real_tests"][3]["name"] = "Primes"; },
         "real_tests[3].name: must be \"Prime Numbers\""},
        {"other work",
         [](json &d) { d["score_details"]["raw_tests"][5]["work_per_iteration"] = 1; },
         "differs from this test's work"},
        {"other start", [](json &d) { d["score_details"]["raw_tests"][5]["start_iterations"] = 2; },
         "start_iterations: must be 1"},
        {"negative count",
         [](json &d) { measurement_of(d, "raw_tests", 0, "singlecore")["iterations"] = -1; },
         "iterations: must be from 20"},
        {"fractional count",
         [](json &d) { measurement_of(d, "raw_tests", 0, "singlecore")["iterations"] = 20.5; },
         "iterations: must be an integer"},
        {"count below the start",
         [](json &d) { measurement_of(d, "raw_tests", 0, "singlecore")["iterations"] = 19; },
         "iterations: must be from 20"},
        {"checksum as number",
         [](json &d) { measurement_of(d, "raw_tests", 2, "multicore")["checksum"] = 5; },
         "checksum: must be a string"},
        {"checksum with leading zero",
         [](json &d) { measurement_of(d, "raw_tests", 2, "multicore")["checksum"] = "05"; },
         "unsigned 64-bit"},
        {"checksum of 2^64",
         [](json &d) {
             // 2^64 is one more than the largest unsigned 64-bit value, 18446744073709551615.
             measurement_of(d, "raw_tests", 2, "multicore")["checksum"] = "18446744073709551616";
         },
         "unsigned 64-bit"},
        {"negative checksum",
         [](json &d) { measurement_of(d, "raw_tests", 2, "multicore")["checksum"] = "-1"; },
         "unsigned 64-bit"},
        {"rate off its measurement",
         [](json &d) {
             json &m = measurement_of(d, "real_tests", 6, "multicore");
             // Raises the rate by 1 % and leaves iterations and seconds alone. The display metric
             // is set to the same value, so it still agrees with the rate and the mismatch is
             // between the rate and its measurement.
             m["rate"] = m["rate"].get<double>() * 1.01;
             m["display_metric"] = m["rate"];
         },
         "real_tests[6].multicore.rate: does not match"},
        {"latency shown as a rate",
         [](json &d) {
             json &m = measurement_of(d, "raw_tests", 9, "multicore");
             // Row 9 is memory latency, whose display metric is nanoseconds per access, so copying
             // the rate into it has to be refused.
             m["display_metric"] = m["rate"];
         },
         "raw_tests[9].multicore.display_metric: does not match"},
        {"rate beyond any processor",
         [](json &d) {
             json &m = measurement_of(d, "raw_tests", 0, "singlecore");
             m["iterations"] = 10000000000000ull;
             // Iterations times 1.6e6 units of work, over the seconds, in millions: about 3.66e13.
             // Rate and display metric are both recomputed to fit the huge count, so the figures
             // agree with each other and only their size is implausible.
             m["rate"] = 1e13 * 1.6e6 / 0.4375 / 1e6;
             m["display_metric"] = m["rate"];
         },
         "beyond any processor"},
        {"zero seconds",
         [](json &d) { measurement_of(d, "raw_tests", 1, "singlecore")["seconds"] = 0; },
         "must be positive"},
        {"single core on two threads",
         [](json &d) { measurement_of(d, "raw_tests", 1, "singlecore")["threads"] = 2; },
         "singlecore.threads: must be 1"},
        {"multicore on other threads", [](json &d) { d["cpu_threads"] = 3; },
         "raw_tests[0].multicore.threads: must be 3"},
        {"test not an object", [](json &d) { d["score_details"]["raw_tests"][4] = 1; },
         "raw_tests[4]: must be an object"},
    };
    const json base = json::parse(rendered_document());
    for (const edit_case &c : cases) {
        // Each case edits its own copy, so one case's damage never reaches the next.
        json d = base;
        c.edit(d);
        // dump writes members sorted by name, so their order can differ from the program's own
        // text. It also throws on invalid UTF-8, which is why that case is among the text edits
        // further down.
        const document_check r = check(d.dump());
        EXPECT_EQ(r.status, 422) << c.name;
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << c.name << ": " << r.reason;
    }
}

// Text-level damage: what a JSON library would never write.
TEST(read_submission, refuses_bodies_that_are_not_a_document)
{
    const std::string doc = rendered_document();
    // Changes only the first occurrence, in a fresh copy of the document. The searched text must
    // be present: otherwise find returns npos and replace throws std::out_of_range.
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string s = doc;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // 100000 nested arrays are valid JSON, so the expected status is 422 and not 400. A reader
    // that recursed once per level could run out of stack here. The same text also stands in for
    // the model member below.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const struct {
        const char *name;
        std::string body;
        // Tells bad syntax from bad content. NaN is no JSON token and gives 400, while 1e999 is a
        // well-formed number too large for a double and gives 422.
        int status;
        const char *reason;
    } cases[] = {
        {"empty", "", 400, "not JSON"},
        {"truncated", doc.substr(0, doc.size() / 2), 400, "not JSON"},
        {"trailing bytes", doc + "x", 400, "not JSON"},
        {"two documents", doc + doc, 400, "not JSON"},
        {"deeply nested", deep, 422, "document: must be an object"},
        {"deeply nested member", replaced("\"PowerMac10,2\"", deep), 422,
         "model: must not be an array"},
        {"duplicate member", replaced("{\"cpu\":", "{\"cpu\":\"x\",\"cpu\":"), 422,
         "\"cpu\" appears twice"},
        {"duplicate nested member", replaced("\"rate\":", "\"rate\":1,\"rate\":"), 422,
         "\"rate\" appears twice"},
        {"invalid UTF-8", replaced("PowerMac", "Power\xff\xfe"), 400, "not JSON"},
        {"NaN", replaced("\"duration_ms\":80000", "\"duration_ms\":NaN"), 400, "not JSON"},
        {"1e999", replaced("\"duration_ms\":80000", "\"duration_ms\":1e999"), 422, "out of range"},
        {"integer beyond 64 bits",
         replaced("\"duration_ms\":80000", "\"duration_ms\":99999999999999999999999"), 422,
         "duration_ms: must be an integer"},
    };
    for (const auto &c : cases) {
        const document_check r = check(c.body);
        // EXPECT lets the loop go on after a failure, so one run reports each failing case by its
        // name.
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.reason;
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << c.name << ": " << r.reason;
    }
}

} // namespace
