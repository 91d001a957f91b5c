#include "results/document.h"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "harness/runner.h"
#include "submit/result_document.h"
#include "sysinfo/system_info.h"

namespace {

using json = nlohmann::json;

// The document nests five levels deep (a measurement inside a test inside an array inside
// score_details inside the root); anything deeper is refused while it is read.
constexpr int nesting_limit = 6;

// Millions of work units a second on one thread.
constexpr double per_thread_rate_limit = 1e6;

// Program versions and workload suites whose documents this service can check.
const char *const known_versions[] = {KESTRUN_VERSION};
const char *const known_suites[] = {workload_suite_name};

struct rejection {
    int status;
    std::string reason;
};

[[noreturn]] void refuse(const std::string &where, const std::string &what)
{
    throw rejection{422, where + ": " + what};
}

// Keeps one set of member names per open object, so that a repeated member is refused instead
// of silently replacing the first.
struct structure_guard {
    std::vector<std::vector<std::string>> open_objects;

    bool operator()(int depth, json::parse_event_t event, json &parsed)
    {
        switch (event) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start:
            if (depth >= nesting_limit)
                throw rejection{422, "document: nested deeper than a result document"};
            if (event == json::parse_event_t::object_start)
                open_objects.emplace_back();
            break;
        case json::parse_event_t::object_end:
            if (!open_objects.empty())
                open_objects.pop_back();
            break;
        case json::parse_event_t::key: {
            const std::string &name = parsed.get_ref<const std::string &>();
            std::vector<std::string> &seen = open_objects.back();
            for (const std::string &s : seen)
                if (s == name)
                    throw rejection{422, "document: member \"" + name + "\" appears twice"};
            seen.push_back(name);
            break;
        }
        default:
            break;
        }
        return true;
    }
};

std::string at(const std::string &where, const char *key)
{
    return where.empty() ? std::string(key) : where + "." + key;
}

// The object must have exactly these members.
void expect_members(const json &object, const std::string &where,
                    std::initializer_list<const char *> keys)
{
    if (!object.is_object())
        refuse(where.empty() ? "document" : where, "must be an object");
    for (const char *key : keys)
        if (!object.contains(key))
            refuse(at(where, key), "missing");
    if (object.size() != keys.size())
        for (const auto &item : object.items()) {
            bool known = false;
            for (const char *key : keys)
                known = known || item.key() == key;
            if (!known)
                refuse(at(where, item.key().c_str()), "not a member of a result document");
        }
}

// Text as the program writes it: at most `limit` bytes, no NUL, and no control character other
// than the tab, line feed and carriage return that its escaping keeps (the JSON parser has
// already refused invalid UTF-8).
std::string text(const json &value, const std::string &where, std::size_t limit, bool may_be_empty)
{
    if (!value.is_string())
        refuse(where, "must be a string");
    const std::string &s = value.get_ref<const std::string &>();
    if (s.size() > limit)
        refuse(where, "longer than " + std::to_string(limit) + " bytes");
    if (s.empty() && !may_be_empty)
        refuse(where, "must not be empty");
    for (unsigned char c : s)
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            refuse(where, "contains a control character");
    return s;
}

std::int64_t integer(const json &value, const std::string &where, std::int64_t low,
                     std::int64_t high)
{
    bool in_range = false;
    if (value.is_number_unsigned())
        in_range = value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high) &&
                   static_cast<std::int64_t>(value.get<std::uint64_t>()) >= low;
    else if (value.is_number_integer())
        in_range = value.get<std::int64_t>() >= low && value.get<std::int64_t>() <= high;
    else
        refuse(where, "must be an integer");
    if (!in_range)
        refuse(where, "must be from " + std::to_string(low) + " to " + std::to_string(high));
    return value.get<std::int64_t>();
}

std::uint64_t unsigned_integer(const json &value, const std::string &where, std::uint64_t low,
                               std::uint64_t high)
{
    if (!value.is_number_unsigned() && !value.is_number_integer())
        refuse(where, "must be an integer");
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() < low ||
        value.get<std::uint64_t>() > high)
        refuse(where, "must be from " + std::to_string(low) + " to " + std::to_string(high));
    return value.get<std::uint64_t>();
}

// Reals are written with "%.17g", so an integral value may come without a decimal point.
double real(const json &value, const std::string &where, double low, double high)
{
    if (!value.is_number())
        refuse(where, "must be a number");
    const double v = value.get<double>();
    if (!(v >= low && v <= high))
        refuse(where, "out of range");
    return v;
}

// A checksum is a JSON string of unsigned decimal digits without leading zeros, below 2^64.
std::uint64_t checksum(const json &value, const std::string &where)
{
    if (!value.is_string())
        refuse(where, "must be a string of decimal digits");
    const std::string &s = value.get_ref<const std::string &>();
    if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0'))
        refuse(where, "must be an unsigned 64-bit decimal number");
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            refuse(where, "must be an unsigned 64-bit decimal number");
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            refuse(where, "must be an unsigned 64-bit decimal number");
        v = v * 10 + digit;
    }
    return v;
}

template <std::size_t n>
void known(const std::string &value, const char *const (&names)[n], const std::string &where)
{
    for (const char *name : names)
        if (value == name)
            return;
    refuse(where, "\"" + value + "\" is not known to this service");
}

// The figures a run derives from a measurement agree with what the document states, up to the
// last bits that a printf/strtod round trip on another C library might change.
bool agrees(double stated, double derived)
{
    return std::fabs(stated - derived) <= 1e-9 * std::fabs(derived);
}

measurement read_measurement(const json &m, const std::string &where, const test_def &t,
                             std::int32_t threads_expected)
{
    expect_members(m, where,
                   {"display_metric", "rate", "seconds", "iterations", "threads", "checksum"});
    measurement r{};
    constexpr double huge = 1e300;
    r.display_metric = real(m["display_metric"], at(where, "display_metric"), 0.0, huge);
    r.rate = real(m["rate"], at(where, "rate"), 0.0, huge);
    r.seconds = real(m["seconds"], at(where, "seconds"), 0.0, 1e7);
    if (!(r.display_metric > 0.0) || !(r.rate > 0.0) || !(r.seconds > 0.0))
        refuse(where, "rate, display_metric and seconds must be positive");
    // Calibration starts at the catalogue's count and only ever grows it.
    r.iterations = unsigned_integer(m["iterations"], at(where, "iterations"), t.start_iterations,
                                    std::numeric_limits<std::uint64_t>::max());
    r.threads = static_cast<std::int32_t>(
        integer(m["threads"], at(where, "threads"), 1, document_thread_limit));
    if (r.threads != threads_expected)
        refuse(at(where, "threads"), "must be " + std::to_string(threads_expected));
    r.checksum = checksum(m["checksum"], at(where, "checksum"));

    run_result as_run{};
    as_run.rate = r.rate;
    as_run.seconds = r.seconds;
    as_run.iterations = r.iterations;
    as_run.threads = r.threads;
    const double rate = static_cast<double>(r.threads) * static_cast<double>(r.iterations) *
                        t.work_per_iteration / r.seconds / 1e6;
    if (!agrees(r.rate, rate))
        refuse(at(where, "rate"), "does not match threads x iterations x work / seconds");
    if (!agrees(r.display_metric, display_metric(as_run, t)))
        refuse(at(where, "display_metric"), "does not match the measurement");
    // Beyond this no processor goes (a million million units a second on one thread); the
    // bound also keeps a forged count from wrapping the work counts of the run functions.
    if (r.rate / r.threads > per_thread_rate_limit)
        refuse(at(where, "rate"), "beyond any processor");
    return r;
}

void read_tests(const json &array, int set, std::int32_t threads, submission *out)
{
    const std::string where = set == 0 ? "score_details.raw_tests" : "score_details.real_tests";
    if (!array.is_array())
        refuse(where, "must be an array");
    if (array.size() != static_cast<std::size_t>(test_count))
        refuse(where, "must hold " + std::to_string(test_count) + " tests, not " +
                          std::to_string(array.size()));
    for (int row = 0; row < test_count; ++row) {
        const json &test = array[static_cast<std::size_t>(row)];
        const std::string here = where + "[" + std::to_string(row) + "]";
        expect_members(test, here,
                       {"id", "name", "detail", "unit", "start_iterations", "work_per_iteration",
                        "multicore", "singlecore"});
        const test_def &t = tests[row];
        const struct {
            const char *key;
            const char *expected;
        } labels[] = {{"id", ids[row]}, {"name", t.name}, {"detail", t.detail}, {"unit", t.unit}};
        for (const auto &label : labels)
            if (!test[label.key].is_string() || test[label.key] != label.expected)
                refuse(at(here, label.key), std::string("must be \"") + label.expected + "\"");
        if (unsigned_integer(test["start_iterations"], at(here, "start_iterations"), 0,
                             std::numeric_limits<std::uint64_t>::max()) != t.start_iterations)
            refuse(at(here, "start_iterations"), "must be " + std::to_string(t.start_iterations));
        if (real(test["work_per_iteration"], at(here, "work_per_iteration"), 0.0, 1e300) !=
            t.work_per_iteration)
            refuse(at(here, "work_per_iteration"), "differs from this test's work per iteration");
        out->results[figure_index(set, row, 0)] =
            read_measurement(test["multicore"], at(here, "multicore"), t, threads);
        out->results[figure_index(set, row, 1)] =
            read_measurement(test["singlecore"], at(here, "singlecore"), t, 1);
    }
}

void read_document(const json &d, submission *out)
{
    expect_members(d, "",
                   {"cpu", "model", "cpu_cores", "cpu_threads", "architecture", "l1_cache_kb",
                    "l2_cache_kb", "l3_cache_kb", "memory_mb", "operating_system", "compiler",
                    "velmora_version", "workload_suite", "duration_ms", "score_details"});
    // The program's fields hold at most 255 and 127 bytes; a long is 32-bit on its target.
    constexpr std::int64_t long_max = std::numeric_limits<std::int32_t>::max();
    out->cpu = text(d["cpu"], "cpu", 255, false);
    out->model = text(d["model"], "model", 255, false);
    out->cpu_cores = integer(d["cpu_cores"], "cpu_cores", 1, document_thread_limit);
    out->cpu_threads = integer(d["cpu_threads"], "cpu_threads", 1, document_thread_limit);
    out->architecture = text(d["architecture"], "architecture", 255, false);
    if (out->architecture != architecture_text)
        refuse("architecture", std::string("must be \"") + architecture_text + "\"");
    out->l1_cache_kb = integer(d["l1_cache_kb"], "l1_cache_kb", 0, long_max);
    out->l2_cache_kb = integer(d["l2_cache_kb"], "l2_cache_kb", 0, long_max);
    out->l3_cache_kb = integer(d["l3_cache_kb"], "l3_cache_kb", 0, long_max);
    out->memory_mb = integer(d["memory_mb"], "memory_mb", 0, long_max);
    out->operating_system = text(d["operating_system"], "operating_system", 255, true);
    out->compiler = text(d["compiler"], "compiler", 127, false);
    out->version = text(d["velmora_version"], "velmora_version", 32, false);
    known(out->version, known_versions, "velmora_version");
    out->workload_suite = text(d["workload_suite"], "workload_suite", 64, false);
    known(out->workload_suite, known_suites, "workload_suite");
    // A run lasts minutes; a week is far beyond any real one.
    out->duration_ms = unsigned_integer(d["duration_ms"], "duration_ms", 0, 7ull * 86400 * 1000);

    const json &details = d["score_details"];
    expect_members(details, "score_details",
                   {"minimum_test_seconds", "repeats", "system_environment", "raw_tests",
                    "real_tests"});
    if (real(details["minimum_test_seconds"], "score_details.minimum_test_seconds", 0.0, 1e9) !=
        minimum_test_seconds)
        refuse("score_details.minimum_test_seconds", "must be 0.4");
    if (integer(details["repeats"], "score_details.repeats", 0, 1000) != repeats)
        refuse("score_details.repeats", "must be 3");

    const std::string env = "score_details.system_environment";
    const json &e = details["system_environment"];
    expect_members(e, env,
                   {"kernel", "sample_seconds", "background_cpu_average_percent",
                    "background_cpu_peak_percent", "available_memory_mb", "process_count"});
    out->kernel = text(e["kernel"], at(env, "kernel"), 127, true);
    out->sample_seconds = integer(e["sample_seconds"], at(env, "sample_seconds"), 0, 3600);
    out->background_cpu_average_percent = real(e["background_cpu_average_percent"],
                                               at(env, "background_cpu_average_percent"), 0, 100);
    out->background_cpu_peak_percent =
        real(e["background_cpu_peak_percent"], at(env, "background_cpu_peak_percent"), 0, 100);
    out->available_memory_mb =
        integer(e["available_memory_mb"], at(env, "available_memory_mb"), -1, long_max);
    out->process_count = integer(e["process_count"], at(env, "process_count"), -1, long_max);

    const auto threads = static_cast<std::int32_t>(out->cpu_threads);
    read_tests(details["raw_tests"], 0, threads, out);
    read_tests(details["real_tests"], 1, threads, out);
}

} // namespace

const char *test_set_name(int set) { return set == 0 ? "raw" : "real"; }
const char *thread_mode_name(int mode) { return mode == 0 ? "multicore" : "singlecore"; }

document_check read_submission(std::string_view body, submission *out)
{
    try {
        structure_guard guard;
        const json d = json::parse(
            body.begin(), body.end(),
            [&guard](int depth, json::parse_event_t event, json &parsed) {
                return guard(depth, event, parsed);
            });
        read_document(d, out);
        return {0, {}};
    } catch (const rejection &r) {
        return {r.status, r.reason};
    } catch (const json::out_of_range &) {
        // A number too large for a double (1e999) is valid JSON that no document carries.
        return {422, "document: number out of range"};
    } catch (const json::exception &error) {
        return {400, std::string("body is not JSON: ") + error.what()};
    }
}
