#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "results/pages/html.h"
#include "results/pages/layout.h"
#include "results/storage/rows.h"
#include "results/view/query.h"

class result_store;

// /model/<identifier>: every verified run of one model, the kind of machine people know
// ("PowerMac3,6", the Power Mac G4 with Mirrored Drive Doors).
struct model_view {
    std::string identifier;
    std::string name; // machine_name; empty when the service knows none for the identifier
    std::string workload_suite;
    test_set set = test_set::raw; // of the headline figures the runs are ranked by
    thread_mode mode = thread_mode::multicore;
    std::int64_t runs = 0; // verified, outliers too
    // Each processor name and clock that the model's runs stated, the most runs first.
    struct processor_seen {
        std::string cpu;
        int clock_mhz = 0; // 0: not stated
        std::int64_t runs = 0;
    };
    std::vector<processor_seen> processors;
    std::size_t processors_seen = 0;  // all of them; `processors` holds the first few
    std::vector<result_row> ranked;   // the fastest first by figure_mean(set, mode)
    std::int64_t ranked_runs = 0;     // runs that are not outliers
    double median_mean = 0.0;         // their median figure_mean(set, mode); 0: none
    std::vector<result_row> outliers; // the newest first
    std::int64_t outlier_runs = 0;
    std::optional<result_row> reference;
};

// Runs ranked and outliers listed on the page, and processors named.
inline constexpr std::size_t model_ranked_shown = 50;
inline constexpr std::size_t model_outliers_shown = 20;
inline constexpr std::size_t model_processors_shown = 30;

// 0 and the view, or the status to answer (404: no verified run of the model) with the reason.
int gather_model(result_store &store, const query &q, const std::string &identifier,
                 std::int64_t reference_run, model_view *out, std::string *reason);
html render_model(const links &to, const model_view &v);
nlohmann::json model_json(const std::string &public_url, const model_view &v);
