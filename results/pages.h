#pragma once

#include <string>

#include <cstdint>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "results/document.h"

class result_store;
struct result_row;

// What the web pages need of the service: the store, where links point, and the key that signs
// the claim form's tokens.
struct page_site {
    result_store *store = nullptr;
    std::string public_url;
    std::string prefix;     // the public URL's path, "" or "/path"
    std::string route_base; // the prefix as a pattern of the routes
    std::string token_key;
};

// The HTML pages (/, /r/<id>, /compare, /cpu/<name>, /claim/<code>), their JSON and CSV twins
// under /api/v1, the stylesheet and the favicon. `site` must outlive the server.
void add_page_routes(httplib::Server &server, const page_site &site);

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
