#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "results/storage/rows.h"
#include "results/view/machine.h"

class result_store;

// Fewer verified runs of a processor than this give it no median to stand against and its runs
// no percentile: a statistic of one or two runs says nothing of the processor.
inline constexpr std::int64_t standing_min_runs = 5;

// Other processes' average share of the processor, in percent, from which a run counts as made
// on a busy machine (the program warns from the same share).
inline constexpr double busy_percent = 10.0;

// What the pages say of a run beside its figures, read from its own fields: the machine by the
// name people know, the processor's part, and which of its facts the machine stated rather than
// the program filled in.
struct run_description {
    std::string machine_name; // empty when the model text names no machine that is known
    processor_part part;
    stated_facts stated;
    bool busy = false; // checked, and others took busy_percent or more on average
};
run_description describe(const result_row &r);

// Where a run stands: the median of each figure over the verified runs of its processor name,
// the share of the verified runs of its workload suite that it beats, and its headline figures
// against the reference run. Medians are 0 and shares -1 where the processor has fewer than
// standing_min_runs verified runs (or the run is not verified, for the shares).
struct run_standing {
    std::int64_t processor_runs = 0; // verified runs of the processor name, outliers not counted
    double median[figure_count] = {};
    double share_beaten[figure_count];
    std::int64_t reference_run = 0; // 0: none, or not a verified run of the same workload suite
    double headline[test_set_count][thread_mode_count] = {}; // 0 where there is none
    run_description description;
    run_standing()
    {
        for (double &s : share_beaten)
            s = -1.0;
    }
};
run_standing standing_of(result_store &store, const result_row &r, std::int64_t reference_run = 0);
nlohmann::json standing_json(const run_standing &s);
nlohmann::json description_json(const run_description &d);

// The reference run of the headline figures: the run of this id when it is verified (and not
// withdrawn).
std::optional<result_row> reference_of(result_store &store, std::int64_t reference_run);
// The --reference-run a service starts with (0: none), checked once at start: `usable` with the
// log line that says what the headline figures are relative to, or not, with the reason (no such
// run, or one that is not verified).
struct reference_check {
    bool usable;
    std::string text;
};
reference_check check_reference_run(result_store &store, std::int64_t reference_run);

// A run's headline figure of one suite and thread mode against another run: the geometric mean
// over the 11 tests of the run's figure relative to the other's (latency inverted), which is the
// ratio of their figure means; 0 when either is not verified, or is withdrawn, or they ran
// different workload suites.
double headline_index(const result_row &run, const result_row &against, test_set set,
                      thread_mode mode);

// Verified runs of machines like this one to compare it with: the newest of its processor
// family in its workload suite, or, when the family has no other, the newest of the suite; at
// most `limit`, never the run itself.
std::vector<result_row> similar_runs(result_store &store, const result_row &r, int limit);
