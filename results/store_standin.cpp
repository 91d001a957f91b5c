// Stand-ins, for the pages, of what the store is gaining beside them: a run's figure mean and the
// ranking by it. Made from list_results, in memory; replaced by the store's own when those land.
#include <algorithm>
#include <cmath>
#include <map>

#include "results/machine.h"
#include "results/statistics.h"
#include "results/store.h"

// Geometric mean of one set and mode over all tests, by averaging logarithms: 2 and 8 give 4.
// Where lower is better the reciprocal goes in, so a higher mean is better throughout. 0.0 stands
// for no mean.
double result_row::figure_mean(test_set set, thread_mode mode) const
{
    if (state != verify_state::verified)
        return 0.0;
    double logs = 0.0;
    for (int row = 0; row < test_count; ++row) {
        const double v = fields.results[figure_index({set, row, mode})].display_metric;
        // Written as a negation so that NaN is caught along with zero and negatives, none of which
        // has a usable logarithm.
        if (!(v > 0.0))
            return 0.0;
        logs += std::log(lower_is_better(row) ? 1.0 / v : v);
    }
    return std::exp(logs / test_count);
}

// Groups the verified runs by processor and ranks processors by the median of their means. Runs
// with an outlier factor are left out, as is the family "other" unless it was asked for.
std::vector<ranked_processor> result_store::rank_by_mean(const ranking_query &q)
{
    std::map<std::string, std::vector<double>> means;
    result_query list;
    list.workload_suite = q.workload_suite;
    list.family = q.family;
    list.text = q.text;
    list.state = verify_state::verified;
    list.limit = 1000;
    for (;;) {
        const std::vector<result_row> rows = list_results(list);
        for (const result_row &r : rows)
            if (r.outlier_factor == 0.0 && (q.family == "other" || r.family != "other"))
                means[r.fields.cpu].push_back(r.figure_mean(q.set, q.mode));
        // A short page is the last. With exactly 2000 matches, a third, empty page ends the loop.
        if (rows.size() < static_cast<std::size_t>(list.limit))
            break;
        list.after = true;
        list.after_id = rows.back().id;
    }
    std::vector<ranked_processor> out;
    for (auto &[cpu, values] : means) {
        std::sort(values.begin(), values.end());
        const rank_position m = position_of(0.5, static_cast<std::int64_t>(values.size()));
        const auto i = static_cast<std::size_t>(m.lower);
        out.push_back(
            {cpu, processor_family(cpu), static_cast<std::int64_t>(values.size()),
             interpolate(values[i], values[std::min(i + 1, values.size() - 1)], m.fraction)});
    }
    // Ties fall back to the processor name, which is unique here, so the order is the same on each
    // call and the cut below is stable.
    std::sort(out.begin(), out.end(), [&](const ranked_processor &a, const ranked_processor &b) {
        switch (q.order) {
        case ranking_order::best:
            return a.median != b.median ? a.median > b.median : a.cpu < b.cpu;
        case ranking_order::worst:
            return a.median != b.median ? a.median < b.median : a.cpu < b.cpu;
        case ranking_order::most_runs:
            return a.runs != b.runs ? a.runs > b.runs : a.cpu < b.cpu;
        case ranking_order::name:
            break;
        }
        return a.cpu < b.cpu;
    });
    if (out.size() > static_cast<std::size_t>(q.limit))
        out.resize(static_cast<std::size_t>(q.limit));
    return out;
}
