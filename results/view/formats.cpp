/*
 * Turns stored results into JSON text and puts it into HTTP responses. summary_json builds the
 * short form; result_json extends it with the verdict, machine, environment and figures, then
 * joins on the received document as text. Values built here become text through dump, which
 * applies the escaping, and stated() decides which machine facts are shown as null.
 */
#include "results/view/formats.h"

#include <cstdio>
#include <ctime>

#include "results/view/escape.h"
#include "results/view/machine.h"
#include "results/view/paths.h"

using json = nlohmann::json;

// Splits the count into whole seconds and a remainder: 1500 gives 1970-01-01T00:00:01.500Z.
std::string iso_time(std::int64_t ms)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    // Fills a local structure, unlike gmtime, whose shared result another thread could overwrite.
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

std::string dump(const json &value)
{
    // The replace handler matters: by default the library throws on invalid UTF-8, and one bad
    // string would cost the whole response.
    return json_safe(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

void send_json(httplib::Response &res, int status, const std::string &body)
{
    res.status = status;
    res.set_content(body, "application/json; charset=utf-8");
}

void send_reason(httplib::Response &res, int status, const std::string &reason)
{
    send_json(res, status, dump(json{{"reason", reason}}));
}

json text_or_null(const std::string &s)
{
    return s.empty() ? json(nullptr) : json(s);
}

json figures_json(const submission &f)
{
    json sets = json::object();
    for (test_set set : {test_set::raw, test_set::real}) {
        json rows = json::object();
        for (int row = 0; row < test_count; ++row) {
            // Indexing creates the test's object, and the reference lets the unit and both thread
            // modes be filled in place.
            json &test = rows[ids[row]];
            test["unit"] = tests[row].unit;
            for (thread_mode mode : {thread_mode::multicore, thread_mode::singlecore})
                test[threads_word(mode)] = f.results[figure_index({set, row, mode})].display_metric;
        }
        // Moved only once all rows are in; the next suite starts with a fresh object.
        sets[test_set_name(set)] = std::move(rows);
    }
    return sets;
}

namespace {

// A value that the machine stated, or null where the program stood one in.
template <typename T>
json stated_or_null(bool stated, const T &value)
{
    return stated ? json(value) : json(nullptr);
}

// When and why the operator withdrew the run, and the verdict it keeps; null when it stands.
json withdrawn_json(const result_row &r)
{
    if (!r.withdrawn())
        return nullptr;
    // The verdict comes from the stored state, so a client can still see what verification found
    // before the withdrawal.
    return {{"at", iso_time(r.withdrawn_ms)},
            {"reason", r.withdrawn_reason},
            {"verdict", verify_state_name(r.state)}};
}

} // namespace

json summary_json(const result_row &r, const std::string &public_url)
{
    // Worked out once for the whole object. A model text equal to the processor name, or a memory
    // size of 1, counts as not stated and becomes null.
    const stated_facts said = stated(r.fields);
    return {{"id", r.id},
            {"result_url", public_url + run_path(r.id)},
            {"received", iso_time(r.received_ms)},
            {"state", shown_state(r)},
            {"extended_instructions_kernel", text_or_null(r.simd_kernel)},
            {"workload_suite", r.fields.workload_suite},
            {"version", r.fields.version},
            {"cpu", r.fields.cpu},
            {"model", stated_or_null(said.model, r.fields.model)},
            {"clock_mhz", r.clock_mhz > 0 ? json(r.clock_mhz) : json(nullptr)},
            {"model_id", text_or_null(r.model_id)},
            {"cpu_cores", r.fields.cpu_cores},
            {"cpu_threads", r.fields.cpu_threads},
            {"memory_mb", stated_or_null(said.memory, r.fields.memory_mb)},
            {"display_name", text_or_null(r.display_name)},
            {"outlier_factor", r.outlier_factor > 0.0 ? json(r.outlier_factor) : json(nullptr)},
            {"withdrawn", withdrawn_json(r)}};
}

std::string result_json(const result_row &r, const std::string &public_url, const json &extra)
{
    const submission &f = r.fields;
    const stated_facts said = stated(f);
    json j = summary_json(r, public_url);
    // The explanation accompanies a verified result only; other states carry null.
    j["checked"] = r.state == verify_state::verified ? json(verified_meaning) : json(nullptr);
    j["rejected_row"] = text_or_null(r.verdict_row);
    j["reason"] = text_or_null(r.verdict_reason);
    // A verification time of zero means there is none, and it also turns the CPU seconds into
    // null, so a 0 there is not mistaken for a measurement.
    j["verified"] = r.verified_ms ? json(iso_time(r.verified_ms)) : json(nullptr);
    j["verify_cpu_seconds"] = r.verified_ms ? json(r.verify_cpu_seconds) : json(nullptr);
    j["note"] = text_or_null(r.note);
    // A cache size equal to that of the level before it counts as not stated: with 32 KB for both
    // L1 and L2, L2 is null.
    j["machine"] = {{"cpu", f.cpu},
                    {"model", stated_or_null(said.model, f.model)},
                    {"cpu_cores", f.cpu_cores},
                    {"cpu_threads", f.cpu_threads},
                    {"architecture", f.architecture},
                    {"l1_cache_kb", stated_or_null(said.caches[0], f.l1_cache_kb)},
                    {"l2_cache_kb", stated_or_null(said.caches[1], f.l2_cache_kb)},
                    {"l3_cache_kb", stated_or_null(said.caches[2], f.l3_cache_kb)},
                    {"memory_mb", stated_or_null(said.memory, f.memory_mb)},
                    {"operating_system", f.operating_system},
                    {"linux_kernel", stated_or_null(said.linux_kernel, f.kernel)},
                    {"compiler", f.compiler}};
    // Both background figures depend on the sampling time: with zero seconds sampled they are
    // null, not 0.
    j["environment"] = {
        {"sample_seconds", f.sample_seconds},
        {"background_cpu_average_percent",
         stated_or_null(said.background, f.background_cpu_average_percent)},
        {"background_cpu_peak_percent",
         stated_or_null(said.background, f.background_cpu_peak_percent)},
        {"available_memory_mb", stated_or_null(said.available_memory, f.available_memory_mb)},
        {"process_count", stated_or_null(said.processes, f.process_count)}};
    j["duration_ms"] = f.duration_ms;
    j["figures"] = figures_json(f);
    // Comes after the other members, so a member of the same name in extra replaces the one set
    // here.
    j.update(extra);
    std::string text = dump(j);
    // Removes the closing brace so that one more member can be appended: {"id":1} becomes
    // {"id":1,"document":...}. The comma is valid because the object already has members. Joining
    // text instead of parsing the document keeps its member order and the way its numbers are
    // written.
    text.pop_back();
    // The document passed the strict checks, so it is valid JSON and json_safe applies to it.
    return text + ",\"document\":" + json_safe(r.document) + "}";
}
