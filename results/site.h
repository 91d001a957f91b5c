#pragma once

#include <string>

#include "results/storage/store.h"
#include "results/view/paths.h"

// What the pages and the API share: the database, where links point, and the key that signs the
// claim form's tokens. Lives as long as the service.
struct site {
    result_store &store;
    std::string public_url; // "http[s]://host[:port][/path]": absolute links
    std::string prefix;     // its path, "" or "/path": every route lives under it
    std::string token_key;
    std::int64_t reference_run = 0; // the run the headline figures are taken against; 0: none

    std::string link(const std::string &path) const { return prefix + path; }
    std::string run_link(std::int64_t id) const { return link(run_path(id)); }
    std::string run_url(std::int64_t id) const { return public_url + run_path(id); }
};
