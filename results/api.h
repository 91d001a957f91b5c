#pragma once

#include <string>

#include <httplib.h>

#include "results/http/blocks.h"
#include "results/http/rate_limit.h"
#include "results/intake/ingest.h"
#include "results/site.h"
#include "results/verification/verify.h"

// The JSON API of submissions, results and health. Each handler reads the request, calls the
// store or the writer once, and answers.

// The answer to a body over the document size bound.
extern const std::string document_too_large;

// What taking a submission needs beyond the site.
struct intake {
    const site &where;
    rate_limiter &rate;
    ingest_writer &writer;
    queue_counts &counts;
    std::string client_key; // keys the stored hash of a client's address
    std::string trusted_proxy;
    int submissions_per_minute;
    queue_bounds bounds; // reference CPU-seconds
    int workers;         // this instance's, for the time a full queue takes to make room
    verify_limits limits;
    block_list &blocks; // the operator's: their submissions and reports are refused
};

// What is kept of a client's address (client_address): a keyed hash, which cannot be reversed
// by trying every address.
std::string address_hash(const std::string &key, const std::string &address);

// POST /api/v1/submissions with the body as received.
void submit_result(intake &in, const httplib::Request &req, const std::string &body,
                   httplib::Response &res);
// GET /api/v1/results/<id>
void result_api(const site &s, const httplib::Request &req, httplib::Response &res);
// GET /api/v1/results and /api/v1/results.csv
void result_list_api(const site &s, const httplib::Request &req, httplib::Response &res, bool csv);
// GET /api/v1/health
void health_api(const queue_counts &counts, httplib::Response &res);
