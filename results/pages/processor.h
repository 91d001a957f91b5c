#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "results/pages/html.h"
#include "results/pages/layout.h"
#include "results/storage/rows.h"
#include "results/view/query.h"

class result_store;

// /cpu/<name>: every verified run of one processor name.
struct processor_view {
    std::string workload_suite;
    test_set set = test_set::raw; // of the headline figures listed with the newest runs
    thread_mode mode = thread_mode::multicore;
    processor_summary summary;
    std::vector<result_row> runs; // the newest verified, at most processor_marks, outliers too
    std::optional<result_row> reference;
};

// Runs marked on the charts, and listed by name.
inline constexpr int processor_marks = 200;
inline constexpr std::size_t processor_runs_listed = 20;

// 0 and the view, or the status to answer (404: no verified run) with the reason.
int gather_processor(result_store &store, const query &q, const std::string &cpu,
                     std::int64_t reference_run, processor_view *out, std::string *reason);
html render_processor(const links &to, const processor_view &v);
nlohmann::json processor_json(const std::string &public_url, const processor_view &v);
