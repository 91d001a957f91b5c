#pragma once

#include "results/intake/document.h"

// The geometric means of a run's figures, each figure taken so that larger is better (the
// latency row inverted, accesses per nanosecond): over all 44, and over the 11 tests of each
// suite and thread mode. The ratio of two runs' means is the geometric mean of the ratios of
// their figures, the one number that says how much faster one machine is on this benchmark.
struct run_means {
    double all = 0.0;
    double of[test_set_count][thread_mode_count] = {};
};
run_means means_of(const submission &s);
