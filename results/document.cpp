/*
 * Checks a result document while the JSON parser walks through it, and copies its values into a
 * submission. Each parser event goes through one guard to a step that opens, names, fills or
 * closes a frame on a stack; the top frame says which member comes next, and so which type, range
 * or fixed text its value must have. Checks that need several values wait until the object holding
 * them closes. The first refusal stops all further steps but not the parsing, and comes back as a
 * status and a reason, with status 0 for a document that passed. The short functions at the end
 * give other code the names and the ordering used for tests and suites.
 */
#include "results/document.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "harness/runner.h"
#include "submit/result_document.h"
#include "sysinfo/system_info.h"
#include "workloads/workloads.h"

namespace {

using json = nlohmann::json;

// Program versions and workload suites whose documents this service can check.
const char *const known_versions[] = {KESTRUN_VERSION};
const char *const known_suites[] = {workload_suite_name};

// The program's fields hold at most 255 and 127 bytes; a long is 32-bit on its target.
constexpr std::int64_t long_max = std::numeric_limits<std::int32_t>::max();
// Upper bound for iteration counts, and the value that the overflow test in checksum() works from.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
// Millions of work units a second on one thread: beyond this no processor goes, and the bound
// also keeps a forged count from wrapping the work counts of the run functions.
constexpr double per_thread_rate_limit = 1e6;

// Thrown by the checks. One thrown in a step is caught by guarded() and stored; one thrown by
// parse_error() leaves the parser and is caught in read_submission().
struct rejection {
    int status;
    std::string reason;
};

// The objects and arrays of a document, each with its members in the order of the program.
enum class part { root, details, environment, tests, test, result };

// A name's position in its list is its number everywhere else: the bit in frame::seen, the value
// of frame::member and the case label in leaf(). "duration_ms" is at position 13 of the root, so
// leaf() reads it in case 13. Inserting or moving a name therefore means renumbering the cases,
// and a list can have at most 32 names because seen has 32 bits.
const std::vector<const char *> &members_of(part p)
{
    static const std::vector<const char *> root = {
        "cpu",         "model",           "cpu_cores",      "cpu_threads", "architecture",
        "l1_cache_kb", "l2_cache_kb",     "l3_cache_kb",    "memory_mb",   "operating_system",
        "compiler",    "velmora_version", "workload_suite", "duration_ms", "score_details"};
    static const std::vector<const char *> details = {
        "minimum_test_seconds", "repeats", "system_environment", "raw_tests", "real_tests"};
    static const std::vector<const char *> environment = {"kernel",
                                                          "sample_seconds",
                                                          "background_cpu_average_percent",
                                                          "background_cpu_peak_percent",
                                                          "available_memory_mb",
                                                          "process_count"};
    static const std::vector<const char *> test = {
        "id",        "name",      "detail", "unit", "start_iterations", "work_per_iteration",
        "multicore", "singlecore"};
    static const std::vector<const char *> result = {"display_metric", "rate",    "seconds",
                                                     "iterations",     "threads", "checksum"};
    static const std::vector<const char *> none;
    switch (p) {
    case part::root:
        return root;
    case part::details:
        return details;
    case part::environment:
        return environment;
    case part::test:
        return test;
    case part::result:
        return result;
    // An array has elements instead of named members, so it gets the empty list.
    case part::tests:
        break;
    }
    return none;
}

// One open object or array, where it sits, and which members it has had.
struct frame {
    part kind;
    // 0 for raw_tests and 1 for real_tests, handed down to the frames of the tests and
    // measurements inside.
    int set = 0;  // test set of a tests array and what it holds
    int row = 0;  // catalogue row of a test and its measurements
    // 0 for multicore, 1 for singlecore.
    int mode = 0; // measurement
    // Bit i is set once the member at position i of members_of(kind) has been named.
    std::uint32_t seen = 0;
    // Stays -1 until the first key, and in a tests array throughout.
    int member = -1; // the member whose value comes next
    // Tests opened so far in a tests array, which is also the row that the next one gets.
    int elements = 0;
};

// A JSON value as the parser reports it.
struct value {
    // Tells which one of the fields below counts. The parser reports a whole number without a
    // minus sign as unsigned_integer and one with a minus sign as integer; null, booleans and
    // binary data become other, which no check accepts.
    enum kind_t { integer, unsigned_integer, real, text, other } kind;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0.0;
    // Points at the parser's own string, good only during the event, so whatever is kept must be
    // copied out of it.
    const std::string *s = nullptr;
};

// Reads the document as the parser goes, straight into a submission, refusing at the first
// thing that the program would never send: no tree is built, so nesting, size and repetition
// cost nothing beyond what a true document costs.
class document_reader {
  public:
    // The deepest valid nesting is five frames (root, details, tests, test, result), so the stack
    // never has to grow past this reservation.
    explicit document_reader(submission *out) : out_(out) { stack_.reserve(8); }

    // The parser's events. The first refusal is kept and the rest of the body is only lexed, so
    // that a body which is not JSON at all is told apart (400) from a document that fails a
    // check (422).
    bool null()
    {
        return guarded([&] { leaf({value::other}); });
    }
    bool boolean(bool)
    {
        return guarded([&] { leaf({value::other}); });
    }
    bool number_integer(std::int64_t v)
    {
        return guarded([&] { leaf({value::integer, v}); });
    }
    bool number_unsigned(std::uint64_t v)
    {
        return guarded([&] { leaf({value::unsigned_integer, 0, v}); });
    }
    bool number_float(double v, const std::string &)
    {
        return guarded([&] { leaf({value::real, 0, 0, v}); });
    }
    bool string(std::string &v)
    {
        return guarded([&] { leaf({value::text, 0, 0, 0.0, &v}); });
    }
    bool binary(json::binary_t &)
    {
        return guarded([&] { leaf({value::other}); });
    }
    bool start_object(std::size_t)
    {
        return guarded([&] { open_object(); });
    }
    bool start_array(std::size_t)
    {
        return guarded([&] { open_array(); });
    }
    bool end_array()
    {
        return guarded([&] { close_array(); });
    }
    bool key(std::string &name)
    {
        return guarded([&] { take_key(name); });
    }
    bool end_object()
    {
        return guarded([&] { close_object(); });
    }

    // This throws even when a check has already failed, because it does not go through guarded().
    // So broken syntax late in the body gives 400 although an earlier member was refused with 422.
    // Text after the end of the root object is a syntax error too.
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
    bool failed_ = false;
    rejection first_{};

    // Runs one step unless a check has failed before. The steps must stop then, because the stack
    // no longer matches the document: a refused object has pushed no frame, so its closing brace
    // would pop the frame of its parent. Returning true is what makes the parser go on.
    template <class F>
    bool guarded(F step)
    {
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

    // Pushes the frame that matches the place where the object stands. Only the top value of the
    // document finds the stack empty, and it needs no key.
    void open_object()
    {
        if (stack_.empty()) {
            stack_.push_back({part::root});
            return;
        }
        frame &f = stack_.back();
        if (f.kind == part::tests) {
            // Checked before the push, so the row of a test frame is always below test_count and
            // can index the catalogue without another check.
            if (f.elements == test_count)
                refuse(path(), "must hold " + std::to_string(test_count) + " tests, not more");
            stack_.push_back({part::test, f.set, f.elements++});
            return;
        }
        const std::string key = current_key();
        if (f.kind == part::root && key == "score_details")
            stack_.push_back({part::details});
        else if (f.kind == part::details && key == "system_environment")
            stack_.push_back({part::environment});
        else if (f.kind == part::test && (key == "multicore" || key == "singlecore"))
            stack_.push_back({part::result, f.set, f.row, key == "multicore" ? 0 : 1});
        else
            refuse(here(), "must not be an object");
    }

    void open_array()
    {
        if (stack_.empty())
            refuse("document", "must be an object");
        const frame &f = stack_.back();
        // Only the details object has members that are arrays. Anywhere else the key stays empty
        // and the array is refused, including an array directly inside a tests array.
        const std::string key = f.kind == part::details ? current_key() : "";
        if (key == "raw_tests" || key == "real_tests")
            stack_.push_back({part::tests, key == "raw_tests" ? 0 : 1});
        else
            refuse(here(), "must not be an array");
    }

    void close_array()
    {
        const frame &f = stack_.back();
        // open_object() has already refused a test too many, so this catches an array that ends
        // too early. The frame is a tests array for certain, as no other array gets pushed.
        if (f.elements != test_count)
            refuse(path(), "must hold " + std::to_string(test_count) + " tests, not " +
                               std::to_string(f.elements));
        stack_.pop_back();
    }

    // Finds the name in the list of the open object and notes it as the member whose value comes
    // next. Members may come in any order. A repeated one is refused, since its second value would
    // silently replace the first: "cpu_threads" is at position 3, sets bit value 8, and is refused
    // when that bit is already set.
    void take_key(const std::string &name)
    {
        frame &f = stack_.back();
        const std::vector<const char *> &names = members_of(f.kind);
        for (std::size_t i = 0; i < names.size(); ++i)
            if (name == names[i]) {
                if (f.seen & (1u << i))
                    refuse("document", "member \"" + name + "\" appears twice");
                f.seen |= 1u << i;
                f.member = static_cast<int>(i);
                return;
            }
        refuse(joined(path(), name), "not a member of a result document");
    }

    // Names the first missing member in list order, then runs the checks across members, which can
    // rely on every value having been read. The thread check waits for the root because
    // cpu_threads may come after score_details.
    void close_object()
    {
        const frame &f = stack_.back();
        const std::vector<const char *> &names = members_of(f.kind);
        for (std::size_t i = 0; i < names.size(); ++i)
            if (!(f.seen & (1u << i)))
                refuse(joined(path(), names[i]), "missing");
        if (f.kind == part::result)
            check_measurement(f);
        if (f.kind == part::root)
            check_threads();
        // Popped last: f refers to this frame, and the checks above build their paths from the
        // stack.
        stack_.pop_back();
    }

    submission *out_;
    std::vector<frame> stack_;

    // Does not return, which is why functions such as known() can end with a call to it instead of
    // a return, and a case in leaf() needs no break after it.
    [[noreturn]] static void refuse(const std::string &where, const std::string &what)
    {
        throw rejection{422, where + ": " + what};
    }

    // Members of the root have an empty path before them and are named without a leading dot.
    static std::string joined(const std::string &where, const std::string &key)
    {
        return where.empty() ? key : where + "." + key;
    }

    // Builds the place of the innermost open frame from the stack. The frames root, details, tests
    // with set 1, test with row 2 and result with mode 1 give
    // "score_details.real_tests[2].singlecore".
    std::string path() const
    {
        std::string p;
        for (const frame &f : stack_) {
            switch (f.kind) {
            case part::root:
                break;
            case part::details:
                p = "score_details";
                break;
            case part::environment:
                p += ".system_environment";
                break;
            case part::tests:
                p += f.set == 0 ? ".raw_tests" : ".real_tests";
                break;
            case part::test:
                p += "[" + std::to_string(f.row) + "]";
                break;
            case part::result:
                p += f.mode == 0 ? ".multicore" : ".singlecore";
                break;
            }
        }
        return p;
    }

    // Needs an open frame. The result is empty when no key has been read in it.
    std::string current_key() const
    {
        const frame &f = stack_.back();
        return f.member < 0 ? "" : members_of(f.kind)[static_cast<std::size_t>(f.member)];
    }

    std::string here() const { return stack_.empty() ? "document" : joined(path(), current_key()); }

    std::int64_t integer(const value &v, std::int64_t low, std::int64_t high) const
    {
        if (v.kind != value::integer && v.kind != value::unsigned_integer)
            refuse(here(), "must be an integer");
        // An unsigned value is compared with high before it is cast, so one of 2^63 or more is
        // refused without reaching the cast. This needs a high that is not negative, since high
        // itself is cast to unsigned.
        const bool in_range = v.kind == value::integer ? v.i >= low && v.i <= high
                                                       : v.u <= static_cast<std::uint64_t>(high) &&
                                                             static_cast<std::int64_t>(v.u) >= low;
        if (!in_range)
            refuse(here(), "must be from " + std::to_string(low) + " to " + std::to_string(high));
        return v.kind == value::integer ? v.i : static_cast<std::int64_t>(v.u);
    }

    std::uint64_t unsigned_integer(const value &v, std::uint64_t low, std::uint64_t high) const
    {
        if (v.kind != value::integer && v.kind != value::unsigned_integer)
            refuse(here(), "must be an integer");
        // A negative number arrives as the signed kind, so it gets the message about the range and
        // not the one about the type.
        if (v.kind != value::unsigned_integer || v.u < low || v.u > high)
            refuse(here(), "must be from " + std::to_string(low) + " to " + std::to_string(high));
        return v.u;
    }

    // Reals are written with "%.17g", so an integral value may come without a decimal point.
    double real(const value &v, double low, double high) const
    {
        double d = 0.0;
        if (v.kind == value::real)
            d = v.d;
        else if (v.kind == value::integer)
            d = static_cast<double>(v.i);
        else if (v.kind == value::unsigned_integer)
            d = static_cast<double>(v.u);
        else
            refuse(here(), "must be a number");
        // Written as a negation so that a NaN, for which both comparisons are false, would be
        // refused as well.
        if (!(d >= low && d <= high))
            refuse(here(), "out of range");
        return d;
    }

    // Text as the program writes it: at most `limit` bytes, no NUL, and no control character
    // other than the tab, line feed and carriage return that its escaping keeps (the parser has
    // already refused invalid UTF-8).
    std::string text(const value &v, std::size_t limit, bool may_be_empty) const
    {
        if (v.kind != value::text)
            refuse(here(), "must be a string");
        const std::string &s = *v.s;
        if (s.size() > limit)
            refuse(here(), "longer than " + std::to_string(limit) + " bytes");
        if (s.empty() && !may_be_empty)
            refuse(here(), "must not be empty");
        // The bytes are taken as unsigned because the bytes of non-ASCII UTF-8 text are 0x80 and
        // above; as signed chars they would be negative and count as control characters.
        for (unsigned char c : s)
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                refuse(here(), "contains a control character");
        return s;
    }

    void exactly(const value &v, const char *expected) const
    {
        if (v.kind != value::text || *v.s != expected)
            refuse(here(), std::string("must be \"") + expected + "\"");
    }

    template <std::size_t n>
    std::string known(const value &v, const char *const (&names)[n]) const
    {
        // The limit also bounds the text that the refusal below repeats to the sender.
        const std::string s = text(v, 64, false);
        for (const char *name : names)
            if (s == name)
                return s;
        refuse(here(), "\"" + s + "\" is not known to this service");
    }

    // A checksum is a JSON string of unsigned decimal digits without leading zeros, below 2^64.
    std::uint64_t checksum(const value &v) const
    {
        if (v.kind != value::text)
            refuse(here(), "must be a string of decimal digits");
        const std::string &s = *v.s;
        // The largest value, 18446744073709551615, has 20 digits. "0" passes, "01" does not.
        if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0'))
            refuse(here(), "must be an unsigned 64-bit decimal number");
        std::uint64_t n = 0;
        for (char c : s) {
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Tests for overflow before multiplying. After 1844674407370955161 a final 5 passes,
            // since (u64_max - 5) / 10 is that same number, while for a final 6 the quotient is
            // one less and the number is refused.
            if (c < '0' || c > '9' || n > (u64_max - digit) / 10)
                refuse(here(), "must be an unsigned 64-bit decimal number");
            n = n * 10 + digit;
        }
        return n;
    }

    // Takes a value that is neither object nor array. The frame's kind and the member's position
    // choose the check and the field to fill; a member that should have been an object or array
    // ends in a refusal.
    void leaf(const value &v)
    {
        if (stack_.empty())
            refuse("document", "must be an object");
        const frame &f = stack_.back();
        const int m = f.member;
        submission &o = *out_;
        switch (f.kind) {
        case part::root:
            switch (m) {
            case 0:
                o.cpu = text(v, 255, false);
                break;
            case 1:
                o.model = text(v, 255, false);
                break;
            case 2:
                o.cpu_cores = integer(v, 1, document_thread_limit);
                break;
            case 3:
                o.cpu_threads = integer(v, 1, document_thread_limit);
                break;
            case 4:
                exactly(v, architecture_text);
                o.architecture = *v.s;
                break;
            case 5:
                o.l1_cache_kb = integer(v, 0, long_max);
                break;
            case 6:
                o.l2_cache_kb = integer(v, 0, long_max);
                break;
            case 7:
                o.l3_cache_kb = integer(v, 0, long_max);
                break;
            case 8:
                o.memory_mb = integer(v, 0, long_max);
                break;
            case 9:
                o.operating_system = text(v, 255, true);
                break;
            case 10:
                o.compiler = text(v, 127, false);
                break;
            case 11:
                o.version = known(v, known_versions);
                break;
            case 12:
                o.workload_suite = known(v, known_suites);
                break;
            // A run lasts minutes; a week is far beyond any real one.
            case 13:
                o.duration_ms = unsigned_integer(v, 0, 7ull * 86400 * 1000);
                break;
            default:
                refuse(here(), "must be an object");
            }
            break;
        case part::details:
            // The required values come from the constants, but the messages spell them out, so
            // both have to change together.
            if (m == 0 && real(v, 0, 1e9) != minimum_test_seconds)
                refuse(here(), "must be 0.4");
            else if (m == 1 && integer(v, 0, 1000) != repeats)
                refuse(here(), "must be 3");
            else if (m >= 2)
                refuse(here(), m == 2 ? "must be an object" : "must be an array");
            break;
        case part::environment:
            switch (m) {
            case 0:
                o.kernel = text(v, 127, true);
                break;
            case 1:
                o.sample_seconds = integer(v, 0, 3600);
                break;
            case 2:
                o.background_cpu_average_percent = real(v, 0, 100);
                break;
            case 3:
                o.background_cpu_peak_percent = real(v, 0, 100);
                break;
            case 4:
                // -1 is accepted here and for the process count, unlike the sizes of the root,
                // which start at 0.
                o.available_memory_mb = integer(v, -1, long_max);
                break;
            default:
                o.process_count = integer(v, -1, long_max);
                break;
            }
            break;
        case part::tests:
            // elements counts the tests already opened, so it is the index of the offending
            // element: after two tests the path ends in "[2]".
            refuse(path() + "[" + std::to_string(f.elements) + "]", "must be an object");
        case part::test: {
            const test_def &t = tests[f.row];
            switch (m) {
            case 0:
                // Each test must stand at its catalogue row, so the same tests in another order
                // are refused.
                exactly(v, ids[f.row]);
                break;
            case 1:
                exactly(v, t.name);
                break;
            case 2:
                exactly(v, t.detail);
                break;
            case 3:
                exactly(v, t.unit);
                break;
            case 4:
                if (unsigned_integer(v, 0, u64_max) != t.start_iterations)
                    refuse(here(), "must be " + std::to_string(t.start_iterations));
                break;
            case 5:
                // An exact comparison works because 17 significant digits read back as the same
                // double.
                if (real(v, 0, 1e300) != t.work_per_iteration)
                    refuse(here(), "differs from this test's work per iteration");
                break;
            default:
                refuse(here(), "must be an object");
            }
            break;
        }
        case part::result: {
            measurement &r = o.results[figure_index(f.set, f.row, f.mode)];
            switch (m) {
            case 0:
                r.display_metric = real(v, 0, 1e300);
                break;
            case 1:
                r.rate = real(v, 0, 1e300);
                break;
            case 2:
                r.seconds = real(v, 0, 1e7);
                break;
            // Calibration starts at the catalogue's count and only ever grows it.
            case 3:
                r.iterations = unsigned_integer(v, tests[f.row].start_iterations, u64_max);
                break;
            case 4:
                r.threads = static_cast<std::int32_t>(integer(v, 1, document_thread_limit));
                // The multi-thread count cannot be checked yet, as cpu_threads may not have been
                // read; check_threads() does it at the end.
                if (f.mode == 1 && r.threads != 1)
                    refuse(here(), "must be 1");
                break;
            default:
                r.checksum = checksum(v);
                break;
            }
            break;
        }
        }
    }

    // The figures a run derives from a measurement agree with what the document states, up to
    // the last bits that a printf/strtod round trip on another C library might change.
    static bool agrees(double stated, double derived)
    {
        // The tolerance is relative: for a derived value of 5000 the stated one may be off by
        // 0.000005.
        return std::fabs(stated - derived) <= 1e-9 * std::fabs(derived);
    }

    void check_measurement(const frame &f) const
    {
        const measurement &r = out_->results[figure_index(f.set, f.row, f.mode)];
        const test_def &t = tests[f.row];
        const std::string where = path();
        // Comes first because the rate below divides by seconds.
        if (!(r.display_metric > 0.0) || !(r.rate > 0.0) || !(r.seconds > 0.0))
            refuse(where, "rate, display_metric and seconds must be positive");
        // In millions of work units a second over all threads. With 8 threads, 1000 iterations,
        // 500000 units per iteration and 2 seconds this is 4e9 / 2 / 1e6 = 2000. The counts become
        // doubles before they are multiplied, so the product cannot wrap as an integer.
        const double rate = static_cast<double>(r.threads) * static_cast<double>(r.iterations) *
                            t.work_per_iteration / r.seconds / 1e6;
        if (!agrees(r.rate, rate))
            refuse(where + ".rate", "does not match threads x iterations x work / seconds");
        // Only the four fields set below carry the measurement over; the others stay zero.
        run_result as_run{};
        as_run.rate = r.rate;
        as_run.seconds = r.seconds;
        as_run.iterations = r.iterations;
        as_run.threads = r.threads;
        if (!agrees(r.display_metric, display_metric(as_run, t)))
            refuse(where + ".display_metric", "does not match the measurement");
        // The 2000 of an 8-thread run counts as 250 per thread. threads is at least 1, as leaf()
        // has checked.
        if (r.rate / r.threads > per_thread_rate_limit)
            refuse(where + ".rate", "beyond any processor");
    }

    // Every multi-thread measurement ran on all of the machine's threads.
    void check_threads() const
    {
        // Stepping by the number of modes visits the multicore figure of each test, because the
        // results are ordered by set, then row, then mode.
        for (int i = 0; i < figure_count; i += thread_mode_count)
            if (out_->results[i].threads != out_->cpu_threads) {
                // With 10 tests and 2 modes, index 26 would be set 26 / 20 = 1 and row 13 % 10 =
                // 3. The path is put together by hand because only the root frame is still open.
                const int set = i / (test_count * thread_mode_count);
                const int row = (i / thread_mode_count) % test_count;
                refuse(std::string("score_details.") + (set == 0 ? "raw" : "real") + "_tests[" +
                           std::to_string(row) + "].multicore.threads",
                       "must be " + std::to_string(out_->cpu_threads));
            }
    }
};

} // namespace

// Any set other than 0 is named "real", using the same numbers as frame::set.
const char *test_set_name(int set)
{
    return set == 0 ? "raw" : "real";
}

// Decided by the function that the row runs, so it follows the catalogue when rows are added or
// moved. The row must be a valid catalogue index.
bool lower_is_better(int row)
{
    return tests[row].run == run_chase;
}

// Built from known_suites on the first call and kept for the life of the program, so callers may
// hold on to the reference.
const std::vector<std::string> &known_workload_suites()
{
    static const std::vector<std::string> suites(std::begin(known_suites), std::end(known_suites));
    return suites;
}
const char *thread_mode_name(int mode)
{
    return mode == 0 ? "multicore" : "singlecore";
}

// Clears *out first. After a refusal it holds whatever was read before the failed check, so use it
// only when the status is 0.
document_check read_submission(std::string_view body, submission *out)
{
    try {
        *out = submission{};
        document_reader reader(out);
        // The parser's return value is not needed: failed checks are kept in the reader, and
        // syntax errors arrive as exceptions.
        json::sax_parse(body.begin(), body.end(), &reader);
        if (const rejection *r = reader.refused())
            return {r->status, r->reason};
        return {0, {}};
    } catch (const rejection &r) {
        return {r.status, r.reason};
    }
}
