#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "results/pages/html.h"
#include "results/pages/layout.h"
#include "results/query.h"
#include "results/store.h"

// /: the newest verified runs and the processors ranked, filtered as the query asks.
struct home_view {
    ranking_query ranking;
    std::string sort; // the rankings' order as the query names it
    rankings ranked;
    std::vector<result_row> recent;
};

// Recent runs listed, and processors ranked per test.
inline constexpr int recent_shown = 20;
inline constexpr int ranking_shown = 10;

// False with the reason (a 400) when the query does not make a ranking.
bool gather_home(result_store &store, const query &q, home_view *out, std::string *reason);
html render_home(const links &to, const home_view &v);
nlohmann::json home_json(const std::string &public_url, const home_view &v);
