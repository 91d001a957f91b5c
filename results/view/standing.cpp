#include "results/view/standing.h"
#include "results/storage/store.h"

#include <algorithm>

using json = nlohmann::json;

run_description describe(const result_row &r)
{
    const submission &f = r.fields;
    run_description d;
    d.machine_name = machine_name(f.model);
    d.part = part_of(f.cpu);
    d.background_checked = f.sample_seconds > 0;
    d.busy = d.background_checked && f.background_cpu_average_percent >= busy_percent;
    // The program writes 1 MB of memory and a 1 KB level-1 cache when the system states none,
    // and a missing level copies the size of the level below it.
    d.memory_reported = f.memory_mb > 1;
    d.caches_reported[0] = f.l1_cache_kb > 1;
    d.caches_reported[1] = f.l2_cache_kb > 1 && f.l2_cache_kb != f.l1_cache_kb;
    d.caches_reported[2] = f.l3_cache_kb > 1 && f.l3_cache_kb != f.l2_cache_kb;
    return d;
}

std::optional<result_row> reference_of(result_store &store, std::int64_t reference_run)
{
    if (reference_run <= 0)
        return std::nullopt;
    // Without its document, which no page shows of it.
    std::vector<result_row> found = store.find_results({reference_run});
    if (found.empty() || found.front().state != verify_state::verified)
        return std::nullopt;
    return std::move(found.front());
}

double headline_index(const result_row &run, const result_row &against, test_set set,
                      thread_mode mode)
{
    if (run.state != verify_state::verified || against.state != verify_state::verified ||
        run.fields.workload_suite != against.fields.workload_suite)
        return 0.0;
    const double mine = run.figure_mean(set, mode), theirs = against.figure_mean(set, mode);
    return mine > 0.0 && theirs > 0.0 ? mine / theirs : 0.0;
}

run_standing standing_of(result_store &store, const result_row &r, std::int64_t reference_run)
{
    const submission &f = r.fields;
    run_standing out;
    out.description = describe(r);
    if (const auto summary = store.find_processor(f.workload_suite, f.cpu)) {
        out.processor_runs = summary->groups.front().runs;
        if (out.processor_runs >= standing_min_runs)
            for (int i = 0; i < figure_count; ++i)
                out.median[i] = summary->groups.front().figures[i].median;
    }
    if (r.state == verify_state::verified && out.processor_runs >= standing_min_runs) {
        const std::array<double, figure_count> shares = store.shares_beaten(f);
        for (int i = 0; i < figure_count; ++i)
            out.share_beaten[i] = shares[i];
    }
    if (const std::optional<result_row> reference = reference_of(store, reference_run))
        if (reference->fields.workload_suite == f.workload_suite) {
            out.reference_run = reference->id;
            for (test_set set : {test_set::raw, test_set::real})
                for (thread_mode mode : {thread_mode::multicore, thread_mode::singlecore})
                    out.headline[static_cast<int>(set)][static_cast<int>(mode)] =
                        headline_index(r, *reference, set, mode);
        }
    return out;
}

json description_json(const run_description &d)
{
    return {{"machine_name", d.machine_name.empty() ? json() : json(d.machine_name)},
            {"family", d.part.family},
            {"part", d.part.part.empty() ? json() : json(d.part.part)},
            {"background_checked", d.background_checked},
            {"busy", d.busy},
            {"memory_reported", d.memory_reported},
            {"caches_reported",
             {{"l1", d.caches_reported[0]},
              {"l2", d.caches_reported[1]},
              {"l3", d.caches_reported[2]}}}};
}

json standing_json(const run_standing &s)
{
    json sets = json::object();
    for (int i = 0; i < figure_count; ++i) {
        const figure_key k = figure_at(i);
        sets[test_set_name(k.set)][ids[k.row]][thread_mode_name(k.mode)] = {
            {"processor_median", s.median[i] > 0.0 ? json(s.median[i]) : json()},
            {"share_beaten", s.share_beaten[i] >= 0.0 ? json(s.share_beaten[i]) : json()}};
    }
    json headline = json::object();
    for (test_set set : {test_set::raw, test_set::real})
        for (thread_mode mode : {thread_mode::multicore, thread_mode::singlecore}) {
            const double h = s.headline[static_cast<int>(set)][static_cast<int>(mode)];
            headline[test_set_name(set)][thread_mode_name(mode)] = h > 0.0 ? json(h) : json();
        }
    return {{"processor_runs", s.processor_runs},
            {"min_runs", standing_min_runs},
            {"figures", std::move(sets)},
            {"reference_run", s.reference_run > 0 ? json(s.reference_run) : json()},
            {"headline", s.reference_run > 0 ? std::move(headline) : json()},
            {"description", description_json(s.description)}};
}

std::vector<result_row> similar_runs(result_store &store, const result_row &r, int limit)
{
    result_query similar;
    similar.workload_suite = r.fields.workload_suite;
    similar.family = r.family;
    similar.state = verify_state::verified;
    similar.limit = limit + 1;
    const auto others = [&] {
        std::vector<result_row> found = store.list_results(similar);
        found.erase(std::remove_if(found.begin(), found.end(),
                                   [&](const result_row &o) { return o.id == r.id; }),
                    found.end());
        return found;
    };
    std::vector<result_row> found = others();
    if (found.empty()) { // a family of its own so far: any recent run is still worth a look
        similar.family.clear();
        found = others();
    }
    if (found.size() > static_cast<std::size_t>(limit))
        found.resize(static_cast<std::size_t>(limit));
    return found;
}
