/*
 * Counts events in one process-wide registry of atomic counters and writes them out as Prometheus
 * text. The counting functions add to their atomics without a lock; the mutex guards the adding of
 * route names. metrics_text reads how many routes exist under that mutex, then lets one writer per
 * subject append its families to a single string, each a header followed by its samples. Counters
 * are loaded one after another while other threads go on counting, so a text is not a snapshot of
 * one instant.
 */
#include "results/metrics.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>

metrics_registry g_metrics;

namespace {

// A label value as the text format writes it: backslash, double quote and line feed escaped.
std::string label(const std::string &value)
{
    std::string out;
    for (char c : value) {
        // The backslash goes out first and the character itself follows through the else branch
        // below, so a"b becomes a\"b. A line feed is replaced by two characters, since a raw one
        // would end the sample's line.
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// The shortest text that reads back as the same double.
std::string number(double value)
{
    char text[64];
    // Without a precision to_chars gives the shortest round-trip form: 0.0025 stays 0.0025 and
    // 10.0 becomes 10. That form takes far fewer than 64 characters, so the error code is not
    // looked at.
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// Keeps counters exact above 2^53, where a double would round. A signed 64-bit argument would be
// ambiguous between the two overloads, which is why signed gauges go through std::to_string.
std::string number(std::uint64_t value)
{
    return std::to_string(value);
}

void family(std::string &out, const char *name, const char *type, const char *help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Takes labels already escaped and joined, and writes for example name{code="200"} 5. Empty labels
// leave the braces out.
void sample(std::string &out, const std::string &name, const std::string &labels,
            const std::string &value)
{
    out += name;
    if (!labels.empty())
        out += "{" + labels + "}";
    out += ' ';
    out += value;
    out += '\n';
}

// Reads the names without the mutex. That holds for indexes below a route_count taken under it:
// metrics_route fills a slot before it unlocks and does not rewrite it later.
std::string route_labels(int route)
{
    return "method=\"" + label(g_metrics.route_method[route]) + "\",route=\"" +
           label(g_metrics.route_name[route]) + "\"";
}

void requests(std::string &out, int routes)
{
    family(out, "kestrun_http_requests_total", "counter",
           "Requests answered, by route (the path pattern that took it; none: no route) and "
           "status.");
    for (int r = 0; r < routes; ++r)
        for (int status = status_low; status <= status_high; ++status)
            if (const std::uint64_t n = g_metrics.routes[r].answers[status - status_low]; n > 0)
                sample(out, "kestrun_http_requests_total",
                       route_labels(r) + ",code=\"" + std::to_string(status) + "\"", number(n));

    const std::string histogram = "kestrun_http_request_duration_seconds";
    family(out, histogram.c_str(), "histogram",
           "Time from a request's first byte to its answer sent, by route.");
    for (int r = 0; r < routes; ++r) {
        const route_counters &c = g_metrics.routes[r];
        // The format wants each bucket to include the smaller ones, so stored counts 3, 2, 0 are
        // written as 3, 5, 5.
        std::uint64_t cumulative = 0;
        // Runs one step past the bounds: the last bucket has no bound of its own and is written as
        // +Inf.
        for (std::size_t b = 0; b <= latency_bounds.size(); ++b) {
            cumulative += c.latency[b].load();
            const std::string le = b < latency_bounds.size() ? number(latency_bounds[b]) : "+Inf";
            sample(out, histogram + "_bucket", route_labels(r) + ",le=\"" + le + "\"",
                   number(cumulative));
        }
        sample(out, histogram + "_sum", route_labels(r), number(c.latency_us.load() / 1e6));
        // Uses the running sum and not a counter of its own, so that the count equals the +Inf
        // bucket even when answers are counted during the writing.
        sample(out, histogram + "_count", route_labels(r), number(cumulative));
    }
}

void connections(std::string &out)
{
    family(out, "kestrun_http_open_connections", "gauge", "Client connections open now.");
    // The gauge is signed, and a reading below zero is shown as 0.
    sample(out, "kestrun_http_open_connections", "",
           std::to_string(std::max<std::int64_t>(0, g_metrics.open_connections.load())));
    family(out, "kestrun_http_connections_refused_total", "counter",
           "Connections closed on arrival: over --connections (cap=all) or over "
           "--client-connections from one address (cap=client).");
    sample(out, "kestrun_http_connections_refused_total", "cap=\"all\"",
           number(g_metrics.refused_over_all.load()));
    sample(out, "kestrun_http_connections_refused_total", "cap=\"client\"",
           number(g_metrics.refused_over_client.load()));
}

void submissions(std::string &out)
{
    family(out, "kestrun_submissions_total", "counter",
           "Submissions answered, by status: 201 kept, 200 kept before, 409 a copy, 413 too "
           "large, 422 failed a check, 429 over a client's limits, 403 blocked, 503 full or no "
           "database.");
    // Every outcome the API names is shown from the start, so that a rate of it is defined.
    for (int status = status_low; status <= status_high; ++status) {
        const std::uint64_t n = g_metrics.submissions[status - status_low].load();
        // A status outside this list, such as 500, gets its line once it has been counted.
        bool named = false;
        for (int s : {200, 201, 400, 403, 409, 411, 413, 422, 429, 503})
            named = named || s == status;
        if (n > 0 || named)
            sample(out, "kestrun_submissions_total", "code=\"" + std::to_string(status) + "\"",
                   number(n));
    }
}

void verification(std::string &out, const std::optional<queue_figures> &queue)
{
    // Without figures from the database both gauges are left out, so that an unknown queue does
    // not look like an empty one.
    if (queue) {
        family(out, "kestrun_verification_queue_jobs", "gauge",
               "Results waiting for their verification (every instance's).");
        sample(out, "kestrun_verification_queue_jobs", "", std::to_string(queue->jobs));
        family(out, "kestrun_verification_queue_reference_cpu_seconds", "gauge",
               "Work waiting in the queue, in CPU-seconds of the reference machine.");
        sample(out, "kestrun_verification_queue_reference_cpu_seconds", "",
               number(queue->reference_cpu_seconds));
    }
    // The pending state is no verdict and has no line here. The enum value of each state is its
    // index in the verdict arrays.
    static const verify_state done[] = {verify_state::verified, verify_state::rejected,
                                        verify_state::unverifiable};
    family(out, "kestrun_verifications_total", "counter",
           "Verdicts written by this instance's workers, by verdict.");
    for (verify_state s : done)
        sample(out, "kestrun_verifications_total",
               std::string("verdict=\"") + verify_state_name(s) + "\"",
               number(g_metrics.verdicts[static_cast<std::size_t>(s)].load()));
    family(out, "kestrun_verification_cpu_seconds_total", "counter",
           "CPU time that the recomputations of those verdicts took on this machine, by verdict.");
    for (verify_state s : done)
        sample(out, "kestrun_verification_cpu_seconds_total",
               std::string("verdict=\"") + verify_state_name(s) + "\"",
               number(g_metrics.verdict_cpu_us[static_cast<std::size_t>(s)].load() / 1e6));
}

void database(std::string &out)
{
    family(out, "kestrun_database_errors_total", "counter",
           "Database statements or connections that failed: the database could not serve "
           "(kind=unavailable: refused or lost connection, full disk, lock not granted) or "
           "refused the statement (kind=refused).");
    sample(out, "kestrun_database_errors_total", "kind=\"unavailable\"",
           number(g_metrics.database_unavailable.load()));
    sample(out, "kestrun_database_errors_total", "kind=\"refused\"",
           number(g_metrics.database_refused.load()));
}

} // namespace

int metrics_route(const std::string &method, const std::string &name)
{
    std::lock_guard lock(g_metrics.names_mutex);
    // Starts at 1 because slot 0 is the route named none; a caller gets 0 only when the table is
    // full.
    for (int r = 1; r < g_metrics.route_count; ++r)
        if (g_metrics.route_method[r] == method && g_metrics.route_name[r] == name)
            return r;
    if (g_metrics.route_count == route_limit)
        return 0;
    // Slot 0 is taken from the start, so 47 named routes fit.
    const int r = g_metrics.route_count++;
    g_metrics.route_method[r] = method;
    g_metrics.route_name[r] = name;
    return r;
}

void count_answer(int route, int status, std::chrono::steady_clock::duration elapsed)
{
    // The index is not checked here: it must be one that metrics_route returned, or 0.
    route_counters &c = g_metrics.routes[static_cast<std::size_t>(route)];
    count_status(c.answers, status);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    const double seconds = static_cast<double>(us) / 1e6;
    // Finds the first bound not below the time, which makes bounds inclusive as le requires: 0.005
    // s goes to bucket 2, 0.0051 s to bucket 3, and 12 s to bucket 13, past the last bound.
    const auto bucket = std::lower_bound(latency_bounds.begin(), latency_bounds.end(), seconds) -
                        latency_bounds.begin();
    ++c.latency[static_cast<std::size_t>(bucket)];
    // A negative time would wrap to a huge unsigned number and spoil the sum for good, so it adds
    // 0.
    c.latency_us += static_cast<std::uint64_t>(std::max<std::int64_t>(0, us));
}

void count_verdict(verify_state state, double cpu_seconds)
{
    const auto s = static_cast<std::size_t>(state);
    ++g_metrics.verdicts[s];
    // Kept as whole microseconds in an integer counter; 1.5 s adds 1500000. A negative time adds
    // 0, and so does NaN, because std::max returns its first argument when the comparison is
    // false.
    g_metrics.verdict_cpu_us[s] += static_cast<std::uint64_t>(std::max(0.0, cpu_seconds) * 1e6);
}

std::string metrics_text(const std::optional<queue_figures> &queue)
{
    // The lock covers just the reading of the count, so the formatting below does not hold up a
    // route being added.
    int routes;
    {
        std::lock_guard lock(g_metrics.names_mutex);
        routes = g_metrics.route_count;
    }
    std::string out;
    out.reserve(16384);
    requests(out, routes);
    connections(out);
    submissions(out);
    verification(out, queue);
    database(out);
    return out;
}
