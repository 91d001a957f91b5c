#pragma once

#include <httplib.h>

#include "results/api.h"
#include "results/log.h"
#include "results/site.h"

// Every path the service answers, under the public URL's path, with the headers every answer
// carries and the answers to errors (a database that cannot serve: 503 with Retry-After).
void add_routes(httplib::Server &server, const site &s, intake &in, const queue_counts &counts,
                const service_log &log);
