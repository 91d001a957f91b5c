#pragma once

#include <cstdint>
#include <vector>

#include "results/figure_key.h"
#include "results/pages/html.h"
#include "results/statistics.h"

// The charts of the pages: inline SVG, drawn here, no script.

// A bar of a run's figure with a tick at the median of its processor's runs (none when 0).
html bar_against_median(double value, double median);

// One bar per run for one figure, scaled to the largest.
struct run_value {
    std::int64_t run;
    double value;
};
html compare_chart(figure_key k, const std::vector<run_value> &bars);

// The box of a spread (quartiles, median) and a mark for each run, on one axis from the smallest
// to the largest value.
html strip_chart(figure_key k, const spread &s, const std::vector<run_value> &marks);
