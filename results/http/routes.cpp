/*
 * Binds each path of the service to its handler and lets the caller learn afterwards which route
 * an answer took. A handler first notes its route's index in a thread-local; route_map::route_of
 * then takes that note on the same thread, or matches the request against the recorded patterns
 * when no handler ran. Submissions are registered apart from the table because they read their
 * body through a content reader. The handlers hold references to the site, intake, counts and log
 * given to add_routes, so these must outlive the server.
 */
#include "results/http/routes.h"

#include <cstring>
#include <functional>
#include <utility>

#include "results/metrics.h"
#include "results/pages/pages.h"
#include "results/view/formats.h"
#include "submit/result_document.h"

namespace {

using request = const httplib::Request &;
using response = httplib::Response &;

// One row of the table in add_routes. The pattern is a regular expression without the prefix; the
// same escaped prefix goes in front of it for the server and for route_of, so both match the same
// paths.
struct route {
    const char *method;
    std::string pattern; // below the public URL's path
    std::function<void(request, response)> handle;
};

// Text for an error answer that has no body yet; a status outside the list gets the general
// wording.
const char *status_text(int status)
{
    switch (status) {
    case 400:
        return "bad request";
    case 404:
        return "not found";
    case 405:
        return "method not allowed";
    case 411:
        return "length required";
    case 413:
        return "request too large";
    case 414:
        return "request target too long";
    default:
        return "request failed";
    }
}

// The route that the handler on this thread took, for route_map::route_of; -1: none.
thread_local int t_route = -1;

// A route's name in the metrics and the access log: its pattern with each group as "*".
std::string route_name(const std::string &pattern)
{
    std::string out;
    int depth = 0;
    for (char c : pattern) {
        // The increment runs for every opening parenthesis, also when the star is not written, so
        // that the closing ones balance.
        if (c == '(' && depth++ == 0)
            out += '*';
        else if (c == ')')
            --depth;
        else if (depth == 0 && c != '?')
            out += c;
    }
    return out;
}

// The prefix is literal text set in front of a regular expression: left as it is, the dot in
// "/a.b" would match any character.
std::string regex_escaped(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr)
            out += '\\';
        out += c;
    }
    return out;
}

// The body of a submission as it comes, whatever the Content-Type says (the library would parse
// a form-encoded body, and cap it at 8 KiB), within the document's size bound.
void take_submission(intake &in, request req, response res, const httplib::ContentReader &reader)
{
    // The size is checked before a piece is appended, so the body never grows past the capacity;
    // one of exactly that size is accepted. Returning false makes the reader stop.
    std::string body;
    bool too_large = false;
    const bool whole = reader([&](const char *data, std::size_t length) {
        too_large = body.size() + length > result_document_capacity;
        if (!too_large)
            body.append(data, length);
        return !too_large;
    });
    // The rest of a half-read body may still be on its way, so the client is told not to send
    // another request on this connection.
    if (!whole) {
        res.set_header("Connection", "close");
        // The library can refuse an oversized body before the callback sees it; then too_large is
        // still false and only the status tells.
        if (too_large || res.status == 413)
            send_reason(res, 413, document_too_large);
        else
            send_reason(res, 400, "the body could not be read");
        return;
    }
    submit_result(in, req, body, res);
}

} // namespace

int route_map::route_of(const httplib::Request &req) const
{
    // Taking the note also clears it, so a later request on this thread that reaches no handler is
    // not counted under this route. A second call for the same answer would therefore fall back to
    // the patterns.
    const int taken = std::exchange(t_route, -1);
    if (taken >= 0)
        return taken;
    // Refused before routing (a framing fault, a body too large), or no route matched.
    for (const auto &[method, pattern, index] : patterns)
        if (req.method == method && std::regex_match(req.path, pattern))
            return index;
    return 0;
}

route_map add_routes(httplib::Server &server, const site &s, intake &in, const queue_counts &counts,
                     const service_log &log)
{
    // clang-format off
    const std::vector<route> routes = {
        {"GET",  "/?",                          [&](request q, response r) { home_page(s, q, r); }},
        {"GET",  R"(/r/(\d{1,18}))",            [&](request q, response r) { run_page(s, q, r); }},
        {"POST", R"(/r/(\d{1,18})/report)",     [&](request q, response r) { report_run(in, q, r); }},
        {"GET",  "/compare",                    [&](request q, response r) { compare_page(s, q, r); }},
        // The path arrives decoded: a name may hold a slash ("740/750").
        {"GET",  "/cpu/(.+)",                   [&](request q, response r) { processor_page(s, q, r); }},
        {"GET",  "/model/(.+)",                 [&](request q, response r) { model_page(s, q, r); }},
        {"GET",  "/claim/([^/]*)",              [&](request q, response r) { claim_page(s, q, r); }},
        {"POST", "/claim/([^/]*)",              [&](request q, response r) { claim_edit(s, q, r); }},
        {"GET",  "/static/style.css",           [](request, response r) { send_stylesheet(r); }},
        {"GET",  "/favicon.ico",                [](request, response r) { send_favicon(r); }},
        {"GET",  R"(/api/v1/results/(\d{1,18}))", [&](request q, response r) { result_api(s, q, r); }},
        {"GET",  "/api/v1/results",             [&](request q, response r) { result_list_api(s, q, r, false); }},
        {"GET",  "/api/v1/results.csv",         [&](request q, response r) { result_list_api(s, q, r, true); }},
        {"GET",  "/api/v1/rankings",            [&](request q, response r) { rankings_api(s, q, r); }},
        {"GET",  "/api/v1/compare",             [&](request q, response r) { compare_api(s, q, r, false); }},
        {"GET",  "/api/v1/compare.csv",         [&](request q, response r) { compare_api(s, q, r, true); }},
        {"GET",  "/api/v1/cpu/(.+)",            [&](request q, response r) { processor_api(s, q, r); }},
        {"GET",  "/api/v1/model/(.+)",          [&](request q, response r) { model_api(s, q, r); }},
        {"GET",  "/api/v1/health",              [&](request, response r) { health_api(counts, r); }},
    };
    // clang-format on
    const std::string base = regex_escaped(s.prefix);
    // Filled by `named` and returned by value; the handlers copy the indexes they need and do not
    // refer to it.
    route_map map;
    // Each handler notes its route for the metrics and the access log.
    const auto named = [&](const char *method, const std::string &pattern) {
        // The handler and the map get the same index, so a request refused before routing is
        // counted with those that the handler answered.
        const int index = metrics_route(method, route_name(pattern));
        // The prefix is part of the recorded pattern because route_of compares the whole request
        // path.
        map.patterns.emplace_back(method, std::regex(base + pattern), index);
        return index;
    };
    for (const route &r : routes) {
        // Index and function are copied into the handler: the table ends with this function, while
        // the server keeps the handler.
        auto handle = [index = named(r.method, r.pattern), h = r.handle](request q, response a) {
            // Noted before the call, so that a request whose handler throws still has its route.
            t_route = index;
            h(q, a);
        };
        // The method is a C string, so == would compare addresses. The table holds GET and POST
        // alone, which makes the else branch POST.
        if (std::strcmp(r.method, "GET") == 0)
            server.Get(base + r.pattern, handle);
        else
            server.Post(base + r.pattern, handle);
    }
    // This route must be named like the others, or a submission refused before its handler would
    // match no pattern.
    map.submissions = named("POST", "/api/v1/submissions");
    server.Post(base + "/api/v1/submissions",
                [&in, index = map.submissions](request q, response r,
                                               const httplib::ContentReader &reader) {
                    t_route = index;
                    take_submission(in, q, r, reader);
                });
    // Browsers ask for the icon at the root whatever the prefix.
    if (!s.prefix.empty())
        server.Get("/favicon.ico",
                   [index = metrics_route("GET", "/favicon.ico")](request, response r) {
                       // This path is not among the map's patterns, so the note is the only way to
                       // its route.
                       t_route = index;
                       send_favicon(r);
                   });

    // Holds for the other POST routes as well, whose bodies take_submission does not count.
    server.set_payload_max_length(result_document_capacity);
    // With 'none' a browser loads no stylesheet, image or script for a page, so a page that needs
    // one must carry a policy of its own. "no-cache" lets an answer be stored, but it must be
    // validated again before each reuse.
    server.set_default_headers(
        {{"X-Content-Type-Options", "nosniff"},
         {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"},
         {"Referrer-Policy", "no-referrer"},
         {"Cache-Control", "no-cache"}});
    // A handler that set an error status with a body of its own keeps it; the rest, such as an
    // unknown path, get the text for their status.
    server.set_error_handler([](request, response res) {
        if (res.body.empty())
            send_reason(res, res.status, status_text(res.status));
    });
    // The exception arrives as a pointer and is thrown again so that the catch clauses can sort
    // it. They are tried in order, so the unavailable database must come before the general case.
    // The exception's own text goes to the log, while the client gets a fixed sentence.
    server.set_exception_handler([&log](request, response res, std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const database_unavailable &error) {
            log.line("request failed: %s", error.what());
            // A plain number in this header counts seconds.
            res.set_header("Retry-After", "10");
            send_reason(res, 503, "the database is not available");
        } catch (const std::exception &error) {
            log.line("request failed: %s", error.what());
            send_reason(res, 500, "internal error");
        } catch (...) {
            // A thrown value that is not a std::exception has no text to log.
            log.line("request failed");
            send_reason(res, 500, "internal error");
        }
    });
    return map;
}
