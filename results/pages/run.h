#pragma once

#include <optional>
#include <vector>

#include "results/pages/html.h"
#include "results/pages/layout.h"
#include "results/storage/rows.h"
#include "results/view/standing.h"

class result_store;

// /r/<id>: one run, where it stands, and runs to compare it with.
struct run_view {
    result_row run;
    run_standing standing;
    std::vector<result_row> similar;
    std::string report_token = {}; // of the report form; empty: no form
};

// Runs offered for comparison on a run's page.
inline constexpr int similar_shown = 7;

std::optional<run_view> gather_run(result_store &store, std::int64_t id,
                                   std::int64_t reference_run);
html render_run(const links &to, const run_view &v);
