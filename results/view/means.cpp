/*
 * Takes geometric means by summing logarithms in one pass over the figures, then exponentiating
 * each average.
 */
#include "results/view/means.h"

#include <cmath>

run_means means_of(const submission &s)
{
    run_means out;
    double all = 0.0;
    double of[test_set_count][thread_mode_count] = {};
    for (int i = 0; i < figure_count; ++i) {
        const figure_key k = figure_at(i);
        const double figure = s.results[i].display_metric;
        // The negated test catches NaN too; one figure without a usable logarithm leaves every
        // mean at 0.
        if (!(figure > 0.0))
            return {};
        const double log_figure =
            lower_is_better(tests[k.row]) ? -std::log(figure) : std::log(figure);
        all += log_figure;
        of[static_cast<int>(k.set)][static_cast<int>(k.mode)] += log_figure;
    }
    out.all = std::exp(all / figure_count);
    for (int set = 0; set < test_set_count; ++set)
        for (int mode = 0; mode < thread_mode_count; ++mode)
            out.of[set][mode] = std::exp(of[set][mode] / test_count);
    return out;
}
