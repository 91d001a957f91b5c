#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "results/pages/html.h"
#include "results/pages/layout.h"
#include "results/storage/rows.h"
#include "results/view/query.h"

class result_store;

// /compare?ids=a,b,c: two to eight runs of one workload suite side by side.
struct compare_view {
    std::vector<result_row> runs; // in the order asked for
};

// 0 and the view, or the status to answer (400 malformed, 404 unknown run, 422 runs of
// different workload suites) with the reason.
int gather_compare(result_store &store, const query &q, compare_view *out, std::string *reason);
html render_compare(const links &to, const compare_view &v);
nlohmann::json compare_json(const std::string &public_url, const compare_view &v);
