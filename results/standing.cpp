/*
 * Places one run among the others from summaries already kept in the store, so no figure is
 * measured here. standing_of gathers medians and shares into a run_standing, and standing_json
 * turns that into nested objects. similar_runs is independent of both and queries the store for
 * runs to compare.
 */
#include "results/standing.h"

#include <algorithm>

using json = nlohmann::json;

run_standing standing_of(result_store &store, const result_row &r)
{
    const submission &f = r.fields;
    run_standing out;
    if (const auto summary = store.find_processor(f.workload_suite, f.cpu)) {
        // The front group is the one for clock -1, runs at any clock: find_processor sorts by
        // clock and returns nothing when that group is missing.
        out.processor_runs = summary->groups.front().runs;
        for (int i = 0; i < figure_count; ++i)
            out.median[i] = summary->groups.front().figures[i].median;
    }
    if (r.state == verify_state::verified) {
        const figure_points points = store.find_figure_points(f.workload_suite);
        // A figure with no stored points keeps its -1.
        for (int i = 0; i < figure_count; ++i)
            if (!points.points[i].empty())
                out.share_beaten[i] = share_beaten(points.points[i], f.results[i].display_metric,
                                                   lower_is_better(figure_at(i).row));
    }
    return out;
}

json standing_json(const run_standing &s)
{
    json sets = json::object();
    for (int i = 0; i < figure_count; ++i) {
        const figure_key k = figure_at(i);
        // Unknown values become null, while a share of 0.0 stays a number: the run beats none.
        sets[test_set_name(k.set)][ids[k.row]][thread_mode_name(k.mode)] = {
            {"processor_median", s.processor_runs > 0 ? json(s.median[i]) : json()},
            {"share_beaten", s.share_beaten[i] >= 0.0 ? json(s.share_beaten[i]) : json()}};
    }
    return {{"processor_runs", s.processor_runs}, {"figures", std::move(sets)}};
}

std::vector<result_row> similar_runs(result_store &store, const result_row &r, int limit)
{
    result_query similar;
    similar.workload_suite = r.fields.workload_suite;
    similar.family = r.family;
    similar.state = verify_state::verified;
    // One extra, since the run itself may be among the rows: with limit 5, six are read and five
    // remain without it.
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
        // The lambda holds the query by reference, so the second call sees the cleared family.
        similar.family.clear();
        found = others();
    }
    // When the run was not among the rows, for example because it is unverified, the extra one is
    // still here.
    if (found.size() > static_cast<std::size_t>(limit))
        found.resize(static_cast<std::size_t>(limit));
    return found;
}
