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

// /: the processors ranked and the newest verified runs, filtered as the query asks. With a
// reference run the ranking is by the headline figure unless the query names a test; without
// one, by a test (the first when none is named).
struct home_view {
    ranking_query ranking;
    std::string sort;                      // the rankings' order as the query names it
    std::optional<int> row;                // the test ranked by; none: the headline figure
    std::optional<result_row> reference;   // a verified run of the same workload suite
    rankings ranked;                       // every test's ranking
    std::vector<ranked_processor> by_mean; // by the headline figure, with a reference
    std::vector<result_row> recent;        // PowerPC families
    std::vector<result_row> recent_other;  // the family "other"
};

// Processors ranked, and recent runs listed.
inline constexpr int ranking_shown = 10;
inline constexpr std::size_t recent_shown = 20;
inline constexpr std::size_t recent_other_shown = 10;

// False with the reason (a 400) when the query does not make a ranking.
bool gather_home(result_store &store, const query &q, std::int64_t reference_run, home_view *out,
                 std::string *reason);
html render_home(const links &to, const home_view &v);
nlohmann::json home_json(const std::string &public_url, const home_view &v);
