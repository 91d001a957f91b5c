#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "results/http/http_server.h"
#include "results/http/routes.h"
#include "results/log.h"

// The access log: one JSON object a line per answer, appended to a file (opened afresh on
// request, after a rotation) or written to standard output. The serving threads only queue their
// lines; one thread writes them out every 100 ms, or at once when 64 KB wait, so that a request
// pays for no write(2) and no lock held across one. Lines are written whole, in the order queued.
class access_log {
  public:
    // "-" for standard output; false with a reason when the file cannot be opened. Failures
    // later are said in `log`.
    bool open(const std::string &path, const service_log &log, std::string *error);
    // Opens the file by its name again (a rotation renamed or removed it): the lines written out
    // from now on go there. False with a reason, the old file kept, when that fails.
    bool reopen(std::string *error);
    // Queues a line (with its line feed). Beyond 4 MB waiting (the file cannot keep up), lines
    // are dropped and counted in the service log.
    void write(const std::string &line);
    // Writes out what waits and ends the writing thread.
    void stop();
    ~access_log();

  private:
    static constexpr std::size_t flush_bytes = 64 * 1024;
    static constexpr std::size_t waiting_limit = 4 * 1024 * 1024;
    static constexpr std::chrono::milliseconds flush_interval{100};

    const service_log *log_ = nullptr;
    std::string path_;
    int fd_ = -1; // the writing thread's
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string waiting_;
    int next_fd_ = -1; // opened by reopen(), taken by the writing thread
    std::uint64_t dropped_ = 0;
    bool stopping_ = false;
    std::thread writer_;

    void write_out();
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
// status) and, when `log` is given, written to it. The map and the log outlive the server.
void observe_answers(guarded_server &server, const route_map &routes,
                     const std::string &trusted_proxy, access_log *log);
