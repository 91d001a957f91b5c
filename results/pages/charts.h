#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "results/intake/figure_key.h"
#include "results/pages/html.h"
#include "results/view/statistics.h"

// The charts of the pages: inline SVG, drawn here, no script. Every chart puts the faster run to
// the right or draws it longer, on the latency row too (whose figure is a time).

// A run's figure as a bar against the median of its processor's runs, a tick at the middle: the
// bar's length is the run's speed over the median's, up to twice it.
html bar_against_median(int row, double value, double median);

// One bar per run of a comparison for one figure, in the run's colour, all to one scale, each
// under the run's whole label (wrapped, never shortened).
struct chart_bar {
    std::int64_t run;
    std::string label; // run_label's text: texts of the document or the claim
    double value;      // the figure
    const char *colour;
};
html compare_chart(figure_key k, const std::vector<chart_bar> &bars);
// The colour of the run at this place in a comparison (up to eight, told apart without hue).
const char *run_colour(std::size_t place);

// The axis of one figure's chart: from 0 when its values spread less than tenfold, else
// logarithmic over whole decades; reversed on the row where lower is better.
struct figure_axis {
    bool log = false;
    bool reversed = false;
    double low = 0.0, high = 1.0; // the values at the ends, in increasing order
    std::vector<double> ticks;
};
figure_axis axis_for(int row, double smallest, double largest);
// Where a value lies along the axis, from 0 at the left to 1 at the right.
double axis_fraction(const figure_axis &a, double value);

// The box of a spread (quartiles, median), a mark for each run (a stroke in one path for all,
// one per pixel column) and a labelled ring for each outlier, on one labelled axis that takes in
// all of them.
struct strip_mark {
    std::int64_t run;
    double value;
    bool outlier;
};
html strip_chart(figure_key k, const spread &s, const std::vector<strip_mark> &marks);
