#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "results/http/http_server.h"
#include "results/storage/store.h"
#include "results/verification/verify.h"

struct service_config {
    std::string listen_host = "127.0.0.1";
    int listen_port = 8080; // 0 picks a free port
    std::string database;   // SQLite file, or a postgresql:// URI
    // Base of the links handed out, "http[s]://host[:port][/path]" without a trailing slash;
    // every route lives under its path. Empty: http://listen_host:listen_port.
    std::string public_url;
    int workers = 1;                 // verification threads
    int submissions_per_minute = 30; // per client address; 0 lifts the limit
    std::string trusted_proxy;       // its X-Forwarded-For names the client instead
    // Reference CPU-seconds of verification that may wait, from all clients (beyond it
    // submissions get 503) and from one client address (429); 0: no bound.
    double queue_limit = 7200.0;
    double client_queue_limit = 120.0;
    verify_limits limits;
    outlier_rule outliers;
    // Days a rejected or unverifiable result keeps its document; 0 keeps every document.
    int document_days = 30;
    std::int64_t reference_run = 0; // the run of the pages' headline figures; 0: none
    connection_limits http;
    bool quiet = false; // no log lines
    // The metrics' own listener (--metrics-listen); port -1: none, 0: any free one.
    std::string metrics_host = "127.0.0.1";
    int metrics_port = -1;
    std::string access_log; // a file appended to, "-" for standard output; empty: none
};

struct service;
struct service_deleter {
    void operator()(service *s) const;
};
using service_handle = std::unique_ptr<service, service_deleter>;

// Opens the database (applying its migrations), checks the reference run, binds the address and
// starts serving and verifying on background threads. On failure returns null with a one-line
// reason; sets *exit_status to 2 when the reason is the reference run (none of that id, or not
// verified) and leaves it alone otherwise.
service_handle start_service(const service_config &config, std::string *error,
                             int *exit_status = nullptr);
int service_port(const service &s);
// After a rotation: the access log is opened by its name again. False with a reason when not.
bool reopen_access_log(service &s, std::string *error);

// Stops accepting, answers the requests in progress, lets every verification that is under way
// give its job back for the next start, and waits for every thread. The handle's deleter does it
// too.
void stop_service(service &s);

// "http[s]://host[:port][/path]" checked and without trailing slashes; false for anything else.
bool normalise_public_url(const std::string &url, std::string *normalised, std::string *path);
