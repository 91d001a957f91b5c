#pragma once

// The service's counters, for an operator's monitoring (the Prometheus text format, served by
// http/metrics_server on an address of its own). Process-wide: the code that sees an event bumps
// its counter in one line, without a lock.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "results/verification/verdict.h"

using counter = std::atomic<std::uint64_t>;

// Upper bounds (seconds) of the request latency histogram's buckets; one more counts the rest.
inline constexpr std::array<double, 13> latency_bounds = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0};
// Statuses counted: 100 to 599, each its own.
inline constexpr int status_low = 100, status_high = 599;
using by_status = std::array<counter, status_high - status_low + 1>;

// One route of the route table (or none: route 0, the requests that no route took).
struct route_counters {
    by_status answers{};
    std::array<counter, latency_bounds.size() + 1> latency{}; // per bucket, not cumulative
    counter latency_us{0};
};

// Routes counted at most; a table that grows past it counts the rest as route 0.
inline constexpr int route_limit = 48;

struct metrics_registry {
    std::array<route_counters, route_limit> routes{};
    std::atomic<std::int64_t> open_connections{0};
    counter refused_over_all{0};    // --connections reached
    counter refused_over_client{0}; // --client-connections reached
    by_status submissions{};
    // By verify_state: how many verdicts were written, and the CPU time they took here (µs).
    std::array<counter, 4> verdicts{}, verdict_cpu_us{};
    counter database_unavailable{0}, database_refused{0};

    // Route names are set while routes are added, before any request; the rest only counts.
    std::mutex names_mutex;
    std::array<std::string, route_limit> route_method, route_name;
    int route_count = 1;

    metrics_registry() { route_name[0] = "none"; }
};
extern metrics_registry g_metrics;

// The index of a route, added on its first naming (the same name again gives the same index).
int metrics_route(const std::string &method, const std::string &name);

// One answer sent: its route, status, and the time from the request's first byte.
void count_answer(int route, int status, std::chrono::steady_clock::duration elapsed);
inline void count_status(by_status &counts, int status)
{
    if (status >= status_low && status <= status_high)
        ++counts[static_cast<std::size_t>(status - status_low)];
}
void count_verdict(verify_state state, double cpu_seconds);
inline void count_database_error(bool unavailable)
{
    ++(unavailable ? g_metrics.database_unavailable : g_metrics.database_refused);
}

// What the verification queue holds, as the database says; absent when it could not say.
struct queue_figures {
    std::int64_t jobs = 0;
    double reference_cpu_seconds = 0.0;
};

// The counters in the Prometheus text format (version 0.0.4).
std::string metrics_text(const std::optional<queue_figures> &queue);
