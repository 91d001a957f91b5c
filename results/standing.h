#pragma once

#include <nlohmann/json.hpp>

#include "results/store.h"

// Where a run stands: the median of each figure over the verified runs of its processor name,
// and the share of the verified runs of its workload suite that it beats (-1 while it is not
// verified or nothing is known yet).
struct run_standing {
    std::int64_t processor_runs = 0;
    double median[figure_count] = {};
    double share_beaten[figure_count];
    run_standing()
    {
        for (double &s : share_beaten)
            s = -1.0;
    }
};
run_standing standing_of(result_store &store, const result_row &r);
nlohmann::json standing_json(const run_standing &s);

// Verified runs of machines like this one to compare it with: the newest of its processor
// family in its workload suite, or, when the family has no other, the newest of the suite; at
// most `limit`, never the run itself.
std::vector<result_row> similar_runs(result_store &store, const result_row &r, int limit);
