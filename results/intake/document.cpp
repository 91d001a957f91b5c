/*
 * Checks a result document while nlohmann's event parser reads it, filling a submission without
 * building a tree. Tables list the members that each kind of object must have and how each value
 * is read, and a stack of frames records which objects are open and which figure they belong to.
 * Each parser event works on the top frame; closing an object checks that it is complete and, for
 * a measurement, that its figures agree with one another. read_submission runs the parser and
 * returns the outcome, with status 0 for an accepted document.
 */
#include "results/intake/document.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "harness/runner.h"
#include "results/intake/document_values.h"
#include "submit/result_document.h"
#include "sysinfo/system_info.h"
#include "workloads/workloads.h"

namespace {

using json = nlohmann::json;
using namespace document_value;

// Program versions and workload suites whose documents this service can check.
const char *const known_versions[] = {KESTRUN_VERSION};
// known_workload_suites returns this same list, so a suite added here is both accepted and
// reported.
const char *const known_suites[] = {workload_suite_name};

// The program's fields hold at most 255 and 127 bytes; a long is 32-bit on its target.
constexpr std::size_t long_text = 255, short_text = 127;
constexpr std::int64_t long_max = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
// A run lasts minutes; a week is far beyond any real one.
constexpr std::uint64_t duration_limit_ms = 7ull * 86400 * 1000;
// Millions of work units a second on one thread: beyond this no processor goes, and the bound
// also keeps a forged count from wrapping the work counts of the run functions.
constexpr double per_thread_rate_limit = 1e6;

// Thrown by the checks and kept by document_reader: 422 for a document that fails a check, 400 for
// a body that is not JSON.
struct rejection {
    int status;
    std::string reason;
};

// Does not return, so the code after a call may rely on the condition that was checked. The reason
// reads like "document: must be an object".
[[noreturn]] void refuse(const std::string &where, const std::string &what)
{
    throw rejection{422, where + ": " + what};
}

// The objects and arrays of a document.
enum class part { leaf, root, details, environment, tests, test, result };

// One open object or array, where it sits, and which members it has had.
struct frame {
    part kind;
    // A frame takes set, row and mode over from the one around it, so a measurement's frame alone
    // identifies its figure.
    test_set set = test_set::raw;              // of a tests array and what it holds
    int row = 0;                               // of a test and its measurements
    thread_mode mode = thread_mode::multicore; // of a measurement
    // Bit i stands for the i-th entry of the member table of this kind, so a table may hold 32
    // members at most.
    std::uint32_t seen = 0;
    int member = -1; // the member whose value comes next
    // Of a tests array: the tests opened so far, which is also the row of the next one.
    int elements = 0;
};

// One member of an object, in the program's order: the part its value opens, or how its value
// is read into the submission.
using leaf_reader = void (*)(const value &v, const frame &at, submission &out);
// A leaf has a reader; a member that opens an object or array has a null one, and
// document_reader::leaf refuses a plain value there before calling it.
struct member {
    const char *name;
    part opens;
    leaf_reader read;
};

// Meaningful only for a measurement's frame, where set, row and mode have all been settled.
measurement &measured(submission &s, const frame &at)
{
    return s.results[figure_index({at.set, at.row, at.mode})];
}

// clang-format off
const std::vector<member> root_members = {
    {"cpu", part::leaf, [](const value &v, const frame &, submission &o) { o.cpu = text(v, long_text); }},
    {"model", part::leaf, [](const value &v, const frame &, submission &o) { o.model = text(v, long_text); }},
    {"cpu_cores", part::leaf, [](const value &v, const frame &, submission &o) { o.cpu_cores = integer(v, 1, document_thread_limit); }},
    {"cpu_threads", part::leaf, [](const value &v, const frame &, submission &o) { o.cpu_threads = integer(v, 1, document_thread_limit); }},
    {"architecture", part::leaf, [](const value &v, const frame &, submission &o) { o.architecture = exactly(v, architecture_text); }},
    {"l1_cache_kb", part::leaf, [](const value &v, const frame &, submission &o) { o.l1_cache_kb = integer(v, 0, long_max); }},
    {"l2_cache_kb", part::leaf, [](const value &v, const frame &, submission &o) { o.l2_cache_kb = integer(v, 0, long_max); }},
    {"l3_cache_kb", part::leaf, [](const value &v, const frame &, submission &o) { o.l3_cache_kb = integer(v, 0, long_max); }},
    {"memory_mb", part::leaf, [](const value &v, const frame &, submission &o) { o.memory_mb = integer(v, 0, long_max); }},
    {"operating_system", part::leaf, [](const value &v, const frame &, submission &o) { o.operating_system = text(v, long_text, true); }},
    {"compiler", part::leaf, [](const value &v, const frame &, submission &o) { o.compiler = text(v, short_text); }},
    {"velmora_version", part::leaf, [](const value &v, const frame &, submission &o) { o.version = known(v, known_versions); }},
    {"workload_suite", part::leaf, [](const value &v, const frame &, submission &o) { o.workload_suite = known(v, known_suites); }},
    {"duration_ms", part::leaf, [](const value &v, const frame &, submission &o) { o.duration_ms = unsigned_integer(v, 0, duration_limit_ms); }},
    {"score_details", part::details, nullptr},
};
// The first two values are compared with this program's own settings and not stored. Their ranges
// are wider than the one value wanted, so that a merely different number reaches the refusal that
// names the right one.
const std::vector<member> details_members = {
    {"minimum_test_seconds", part::leaf, [](const value &v, const frame &, submission &) {
         if (real(v, 0, 1e9) != minimum_test_seconds) refuse_value("must be 0.4"); }},
    {"repeats", part::leaf, [](const value &v, const frame &, submission &) {
         if (integer(v, 0, 1000) != repeats) refuse_value("must be 3"); }},
    {"system_environment", part::environment, nullptr},
    {"raw_tests", part::tests, nullptr},
    {"real_tests", part::tests, nullptr},
};
const std::vector<member> environment_members = {
    {"kernel", part::leaf, [](const value &v, const frame &, submission &o) { o.kernel = text(v, short_text, true); }},
    {"sample_seconds", part::leaf, [](const value &v, const frame &, submission &o) { o.sample_seconds = integer(v, 0, 3600); }},
    {"background_cpu_average_percent", part::leaf, [](const value &v, const frame &, submission &o) { o.background_cpu_average_percent = real(v, 0, 100); }},
    {"background_cpu_peak_percent", part::leaf, [](const value &v, const frame &, submission &o) { o.background_cpu_peak_percent = real(v, 0, 100); }},
    {"available_memory_mb", part::leaf, [](const value &v, const frame &, submission &o) { o.available_memory_mb = integer(v, -1, long_max); }},
    {"process_count", part::leaf, [](const value &v, const frame &, submission &o) { o.process_count = integer(v, -1, long_max); }},
};
// The row is the test's position in its array, so the tests must come in the catalogue's order,
// though the members of each may come in any. These values are only compared with the catalogue;
// nothing is stored.
const std::vector<member> test_members = {
    {"id", part::leaf, [](const value &v, const frame &at, submission &) { exactly(v, ids[at.row]); }},
    {"name", part::leaf, [](const value &v, const frame &at, submission &) { exactly(v, tests[at.row].name); }},
    {"detail", part::leaf, [](const value &v, const frame &at, submission &) { exactly(v, tests[at.row].detail); }},
    {"unit", part::leaf, [](const value &v, const frame &at, submission &) { exactly(v, tests[at.row].unit); }},
    {"start_iterations", part::leaf, [](const value &v, const frame &at, submission &) {
         if (unsigned_integer(v, 0, u64_max) != tests[at.row].start_iterations)
             refuse_value("must be " + std::to_string(tests[at.row].start_iterations)); }},
    {"work_per_iteration", part::leaf, [](const value &v, const frame &at, submission &) {
         if (real(v, 0, 1e300) != tests[at.row].work_per_iteration)
             refuse_value("differs from this test's work per iteration"); }},
    {"multicore", part::result, nullptr},
    {"singlecore", part::result, nullptr},
};
// Each reader judges its value alone, because the members it depends on may come later;
// check_measurement compares them when the object closes.
const std::vector<member> result_members = {
    {"display_metric", part::leaf, [](const value &v, const frame &at, submission &o) { measured(o, at).display_metric = real(v, 0, 1e300); }},
    {"rate", part::leaf, [](const value &v, const frame &at, submission &o) { measured(o, at).rate = real(v, 0, 1e300); }},
    {"seconds", part::leaf, [](const value &v, const frame &at, submission &o) { measured(o, at).seconds = real(v, 0, 1e7); }},
    // Calibration starts at the catalogue's count and only ever grows it.
    {"iterations", part::leaf, [](const value &v, const frame &at, submission &o) {
         measured(o, at).iterations = unsigned_integer(v, tests[at.row].start_iterations, u64_max); }},
    {"threads", part::leaf, [](const value &v, const frame &at, submission &o) {
         const auto threads = static_cast<std::int32_t>(integer(v, 1, document_thread_limit));
         // The multicore count cannot be judged here, since cpu_threads may not have been read
         // yet; check_threads does it at the end of the document.
         if (at.mode == thread_mode::singlecore && threads != 1) refuse_value("must be 1");
         measured(o, at).threads = threads; }},
    {"checksum", part::leaf, [](const value &v, const frame &at, submission &o) { measured(o, at).checksum = checksum(v); }},
};
// clang-format on

const std::vector<member> &members_of(part p)
{
    // For the kinds without named members. A tests array gets no key events, so take_key does not
    // look here.
    static const std::vector<member> none;
    switch (p) {
    case part::root:
        return root_members;
    case part::details:
        return details_members;
    case part::environment:
        return environment_members;
    case part::test:
        return test_members;
    case part::result:
        return result_members;
    case part::leaf:
    case part::tests:
        break;
    }
    return none;
}

// The figures a run derives from a measurement agree with what the document states, up to the
// last bits that a printf/strtod round trip on another C library might change.
bool agrees(double stated, double derived)
{
    // The tolerance is relative: for a derived 2000 the stated figure may be off by 0.000002. A
    // NaN makes the comparison false and so counts as disagreement.
    return std::fabs(stated - derived) <= 1e-9 * std::fabs(derived);
}

// Expects every member of the measurement to have been read, which close_object makes sure of
// first.
void check_measurement(const measurement &r, int row, const std::string &where)
{
    const test_def &t = tests[row];
    // Written as negations so that a NaN fails too. The division by seconds below depends on this
    // check.
    if (!(r.display_metric > 0.0) || !(r.rate > 0.0) || !(r.seconds > 0.0))
        refuse(where, "rate, display_metric and seconds must be positive");
    // In millions a second: 8 threads x 1000000 iterations x 2 units in 0.5 seconds give 32. The
    // factors become doubles before they are multiplied, because a product of 64-bit integers
    // could wrap.
    const double rate = static_cast<double>(r.threads) * static_cast<double>(r.iterations) *
                        t.work_per_iteration / r.seconds / 1e6;
    if (!agrees(r.rate, rate))
        refuse(where + ".rate", "does not match threads x iterations x work / seconds");
    // Puts the stated values into the form that display_metric takes; any field not set here stays
    // zero.
    run_result as_run{};
    as_run.rate = r.rate;
    as_run.seconds = r.seconds;
    as_run.iterations = r.iterations;
    as_run.threads = r.threads;
    if (!agrees(r.display_metric, display_metric(as_run, t)))
        refuse(where + ".display_metric", "does not match the measurement");
    // Judged per thread, so the bound grows with the machine: 64 threads may state up to 64 times
    // the limit.
    if (r.rate / r.threads > per_thread_rate_limit)
        refuse(where + ".rate", "beyond any processor");
}

// Every multi-thread measurement ran on all of the machine's threads.
void check_threads(const submission &s)
{
    // The results lie in one flat array; figure_at turns a position back into the set, row and
    // mode that the message names.
    for (int i = 0; i < figure_count; ++i) {
        const figure_key k = figure_at(i);
        if (k.mode == thread_mode::multicore && s.results[i].threads != s.cpu_threads)
            refuse(std::string("score_details.") + test_set_name(k.set) + "_tests[" +
                       std::to_string(k.row) + "].multicore.threads",
                   "must be " + std::to_string(s.cpu_threads));
    }
}

// Reads the document as the parser goes, straight into a submission, refusing at the first
// thing that the program would never send: no tree is built, so nesting, size and repetition
// cost nothing beyond what a true document costs.
class document_reader {
  public:
    // A true document nests five deep (root, details, tests, test, result), so the stack does not
    // grow beyond this reserve.
    explicit document_reader(submission *out) : out_(out) { stack_.reserve(8); }

    // The parser's events. The first refusal is kept and the rest of the body is only lexed, so
    // that a body which is not JSON at all is told apart (400) from a document that fails a
    // check (422).
    bool null() { return leaf({value::other}); }
    bool boolean(bool) { return leaf({value::other}); }
    // The parser reports a whole number here only when it has a minus sign, and the others as
    // unsigned, so a reader of integers has to accept both kinds.
    bool number_integer(std::int64_t v) { return leaf({value::integer, v}); }
    bool number_unsigned(std::uint64_t v) { return leaf({value::unsigned_integer, 0, v}); }
    // Whole numbers too large for 64 bits also arrive here, as doubles.
    bool number_float(double v, const std::string &) { return leaf({value::real, 0, 0, v}); }
    // The value points at the parser's own string, so a reader must take what it needs before the
    // event ends.
    bool string(std::string &v) { return leaf({value::text, 0, 0, 0.0, &v}); }
    // Required by the parser's interface; JSON text has no binary values.
    bool binary(json::binary_t &) { return leaf({value::other}); }
    bool start_object(std::size_t)
    {
        return guarded([&] { open(true); });
    }
    // The size is ignored because the parser does not know it in advance for JSON text; the frames
    // count the elements themselves.
    bool start_array(std::size_t)
    {
        return guarded([&] { open(false); });
    }
    bool key(std::string &name)
    {
        return guarded([&] { take_key(name); });
    }
    bool end_object()
    {
        return guarded([&] { close_object(); });
    }
    bool end_array()
    {
        return guarded([&] { close_array(); });
    }

    // Throws instead of returning, outside guarded, so it ends the parse and outranks a refusal
    // kept earlier: a document with a wrong member and, further on, broken syntax is answered with
    // 400.
    bool parse_error(std::size_t, const std::string &, const json::exception &error)
    {
        // A number too large for a double (1e999) is JSON, but no document carries one.
        if (error.id == 406)
            throw rejection{422, "document: number out of range"};
        throw rejection{400, std::string("body is not JSON: ") + error.what()};
    }

    // The first check that failed, once the whole body has been read.
    const rejection *refused() const { return failed_ ? &first_ : nullptr; }

  private:
    // Not owned. After a refusal it holds whatever was read until then, so its content counts only
    // when the status is 0.
    submission *out_;
    std::vector<frame> stack_;
    bool failed_ = false;
    rejection first_{};

    // Runs the step of one event and keeps the first refusal. Returning true even then makes the
    // parser read on.
    template <class F>
    bool guarded(F step)
    {
        // After a refusal the stack no longer follows the document, so no further step may touch
        // it.
        if (failed_)
            return true;
        try {
            step();
        } catch (const rejection &r) {
            failed_ = true;
            first_ = r;
        }
        return true;
    }

    // Takes a plain value: makes sure that one may stand here, then has the current member's
    // reader store or compare it.
    bool leaf(const value &v)
    {
        return guarded([&] {
            if (stack_.empty())
                refuse("document", "must be an object");
            // A tests array must be ruled out before current() is called, because it has no
            // members to look up.
            const frame &f = stack_.back();
            if (f.kind == part::tests)
                refuse(path() + "[" + std::to_string(f.elements) + "]", "must be an object");
            const member &m = current();
            if (m.opens != part::leaf)
                refuse(here(), m.opens == part::tests ? "must be an array" : "must be an object");
            try {
                m.read(v, f, *out_);
            } catch (const value_rejection &r) {
                // A reader knows only what is wrong with the value; the place is added here.
                refuse(here(), r.what);
            }
        });
    }

    // Handles the start of an object or, when `object` is false, of an array, and pushes its
    // frame. The outermost one must be an object and becomes the root.
    void open(bool object)
    {
        if (stack_.empty()) {
            if (!object)
                refuse("document", "must be an object");
            stack_.push_back({part::root});
            return;
        }
        frame &f = stack_.back();
        if (f.kind == part::tests) {
            if (!object)
                refuse(path() + "[" + std::to_string(f.elements) + "]", "must be an object");
            // Checked on opening, before the row is used: one test too many would index past the
            // end of the catalogue.
            if (f.elements == test_count)
                refuse(path(), "must hold " + std::to_string(test_count) + " tests, not more");
            // The increment both numbers this test and counts it: the third one gets row 2 and
            // leaves the count at 3.
            stack_.push_back({part::test, f.set, f.elements++});
            return;
        }
        const member &m = current();
        // Only the tests members open as arrays, so `array == object` catches a mismatch in either
        // direction: an object for "raw_tests" as well as an array for "system_environment".
        const bool array = m.opens == part::tests;
        if (m.opens == part::leaf || array == object)
            refuse(here(), object ? "must not be an object" : "must not be an array");
        // Starts from the place of the enclosing frame; then the member's name settles the set for
        // an array of tests, or the mode for a measurement.
        frame opened{m.opens, f.set, f.row, f.mode};
        if (array)
            opened.set = std::string_view(m.name) == "raw_tests" ? test_set::raw : test_set::real;
        if (m.opens == part::result)
            opened.mode = std::string_view(m.name) == "multicore" ? thread_mode::multicore
                                                                  : thread_mode::singlecore;
        stack_.push_back(opened);
    }

    // Finds the member in the table of the open object and remembers it for the value that
    // follows. Unknown names are refused, not skipped.
    void take_key(const std::string &name)
    {
        frame &f = stack_.back();
        const std::vector<member> &names = members_of(f.kind);
        for (std::size_t i = 0; i < names.size(); ++i)
            if (name == names[i].name) {
                // A repeated member would otherwise replace a value already read, or open a part a
                // second time.
                if (f.seen & (1u << i))
                    refuse("document", "member \"" + name + "\" appears twice");
                f.seen |= 1u << i;
                f.member = static_cast<int>(i);
                return;
            }
        refuse(joined(path(), name), "not a member of a result document");
    }

    // Completeness comes first, because the checks after it read fields that a missing member
    // would have left at their defaults.
    void close_object()
    {
        const frame &f = stack_.back();
        const std::vector<member> &names = members_of(f.kind);
        for (std::size_t i = 0; i < names.size(); ++i)
            if (!(f.seen & (1u << i)))
                refuse(joined(path(), names[i].name), "missing");
        if (f.kind == part::result)
            check_measurement(measured(*out_, f), f.row, path());
        // Only now are cpu_threads and all measurements sure to have been read, whatever the order
        // of the members.
        if (f.kind == part::root)
            check_threads(*out_);
        // Popped last, since the checks above still need the frame and its path for their
        // messages.
        stack_.pop_back();
    }

    void close_array()
    {
        const frame &f = stack_.back();
        // Surplus tests were refused when they opened, so this finds arrays that are too short.
        if (f.elements != test_count)
            refuse(path(), "must hold " + std::to_string(test_count) + " tests, not " +
                               std::to_string(f.elements));
        stack_.pop_back();
    }

    // Needs an object on top of the stack whose key has been taken. The parser reports a key
    // before each value in an object, so the initial -1 is not used as an index.
    const member &current() const
    {
        const frame &f = stack_.back();
        return members_of(f.kind)[static_cast<std::size_t>(f.member)];
    }

    static std::string joined(const std::string &where, const std::string &key)
    {
        // The root's path is empty, so its members appear as "cpu" and not ".cpu".
        return where.empty() ? key : where + "." + key;
    }

    // Walks the stack from the outside in, each frame adding its piece, as in
    // "score_details.system_environment". Rows count from zero, so the third test of an array ends
    // in "[2]".
    std::string path() const
    {
        std::string p;
        for (const frame &f : stack_) {
            switch (f.kind) {
            case part::details:
                p = "score_details";
                break;
            case part::environment:
                p += ".system_environment";
                break;
            case part::tests:
                p += std::string(".") + test_set_name(f.set) + "_tests";
                break;
            case part::test:
                p += "[" + std::to_string(f.row) + "]";
                break;
            case part::result:
                p += std::string(".") + thread_mode_name(f.mode);
                break;
            case part::root:
            case part::leaf:
                break;
            }
        }
        return p;
    }

    std::string here() const { return joined(path(), current().name); }
};

} // namespace

const std::vector<std::string> &known_workload_suites()
{
    // Built once, on the first call; the reference stays valid for the rest of the program.
    static const std::vector<std::string> suites(std::begin(known_suites), std::end(known_suites));
    return suites;
}

// Refusals come by two ways: a failed check is kept by the reader until the body has been read,
// while a parse error is thrown and caught below.
document_check read_submission(std::string_view body, submission *out)
{
    try {
        *out = submission{};
        document_reader reader(out);
        // The result can be ignored: the events return true, and a parse error throws. Text after
        // the end of the document is a parse error too.
        json::sax_parse(body.begin(), body.end(), &reader);
        if (const rejection *r = reader.refused())
            return {r->status, r->reason};
        return {0, {}};
    } catch (const rejection &r) {
        return {r.status, r.reason};
    }
}
