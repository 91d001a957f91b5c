#pragma once

#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <httplib.h>

#include "results/api.h"
#include "results/log.h"
#include "results/site.h"

// The route of each answer, as the metrics (metrics_route) and the access log name it.
struct route_map {
    std::vector<std::tuple<std::string, std::regex, int>> patterns; // method, path, route
    int submissions = 0;

    // The route of the request just answered on this thread: the one whose handler took it,
    // else the one whose pattern it matches (a request refused before routing), else 0.
    int route_of(const httplib::Request &req) const;
};

// Every path the service answers, under the public URL's path, with the headers every answer
// carries and the answers to errors (a database that cannot serve: 503 with Retry-After).
route_map add_routes(httplib::Server &server, const site &s, intake &in, const queue_counts &counts,
                     const service_log &log);
