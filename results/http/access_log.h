#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include <httplib.h>

#include "results/http/http_server.h"
#include "results/http/routes.h"
#include "results/log.h"

// The access log: one JSON object a line per answer, appended to a file (reopened on request,
// after the file was rotated) or written to standard output. Each line is one write(2), so that
// lines from several threads never mix.
class access_log {
  public:
    // "-" for standard output; false with a reason when the file cannot be opened.
    bool open(const std::string &path, std::string *error);
    // Opens the file by its name again (a rotation renamed or removed it); false with a reason,
    // the old file kept, when that fails.
    bool reopen(std::string *error);
    // A write that fails is said once in the service log, until one succeeds again.
    void write(const std::string &line, const service_log &log);
    ~access_log();

  private:
    std::mutex mutex_;
    std::string path_;
    int fd_ = -1;
    bool failing_ = false;
};

// What the access log says of one answer.
struct access_entry {
    std::chrono::system_clock::time_point time; // the answer sent
    std::string client; // the address that the rate limit counts (see forwarded_address)
    const char *route = "";
    double seconds = 0.0; // from the request's first byte
};

// The line of one answer (without its line feed): time, client, peer, method, target, status,
// bytes, seconds, route, referer, user_agent. Texts from the request are cut to 512 bytes; bytes
// outside printable ASCII are written as \u00XX, one escape a byte.
std::string access_log_line(const httplib::Request &req, const httplib::Response &res,
                            const access_entry &entry);

// Every answer of `server` counted in the metrics (route, status, latency; submissions by
// status) and, when `log` is given, written to it. The map, the log and the service log outlive
// the server.
void observe_answers(guarded_server &server, const route_map &routes,
                     const std::string &trusted_proxy, access_log *log, const service_log &service);
