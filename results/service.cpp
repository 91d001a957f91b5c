// The service's life: open the database, bind, start the writer, the workers and the HTTP
// threads; and stop them again in the order that loses nothing.
#include "results/service.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include "results/api.h"
#include "results/http/access_log.h"
#include "results/http/metrics_server.h"
#include "results/http/rate_limit.h"
#include "results/http/routes.h"
#include "results/intake/ingest.h"
#include "results/log.h"
#include "results/metrics.h"
#include "results/site.h"
#include "results/storage/retention.h"
#include "results/storage/store.h"
#include "results/verification/workers.h"
#include "results/view/standing.h"

// Owns everything the running service uses. Members are destroyed in reverse order of declaration,
// so the store and the log, which the later parts are built on, must stay near the top. A service
// whose start failed half way is destroyed with its later pointers still empty.
struct service {
    service_config config;
    service_log log;
    std::unique_ptr<result_store> store;
    std::unique_ptr<site> where;
    guarded_server server;
    rate_limiter rate;
    queue_counts counts;
    std::unique_ptr<ingest_writer> writer;
    verifier_process verifier;
    std::unique_ptr<verification_workers> workers;
    std::unique_ptr<document_retention> retention;
    std::unique_ptr<block_list> blocks;
    std::unique_ptr<intake> taking;
    route_map routes;
    access_log access;
    std::unique_ptr<metrics_server> metrics;
    int port = 0;
    std::thread listener;
    bool stopped = true; // nothing runs yet

    explicit service(const service_config &c)
        : config(c), log{c.quiet}, server(with_proxy(c)), rate(c.submissions_per_minute)
    {
    }

    // The trusted proxy speaks for many clients: its connections are not capped per address.
    static connection_limits with_proxy(const service_config &c)
    {
        // An address set in the connection limits wins; the trusted proxy fills in only when none
        // is set.
        connection_limits http = c.http;
        if (http.unlimited_address.empty())
            http.unlimited_address = c.trusted_proxy;
        return http;
    }
};

namespace {

// What the metrics show of the verification queue, read here alone so that a change in how
// the queue is counted touches one place; nothing when the database cannot say.
std::optional<queue_figures> queue_now(service &s)
{
    // Called through the metrics server's callback, so a database error becomes an empty result
    // here instead of an exception in that server.
    try {
        const queue_totals q = s.store->queued();
        return queue_figures{q.jobs, q.seconds};
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

bool host_allowed(char c)
{
    // The cast matters: std::isalnum is undefined for a negative char other than EOF. The colon
    // admits a port, and the brackets an IPv6 address.
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr(".-:[]", c) != nullptr;
}

} // namespace

// Splits the URL into scheme, host and path, and writes the two outputs only on success. The path
// comes back without its trailing slash, so that other paths can be appended to it: "/bench/"
// gives "/bench", and "/" gives an empty path.
bool normalise_public_url(const std::string &url, std::string *normalised, std::string *path)
{
    std::size_t start = 0;
    if (url.rfind("http://", 0) == 0)
        start = 7;
    else if (url.rfind("https://", 0) == 0)
        start = 8;
    else
        return false;
    const std::size_t slash = url.find('/', start);
    const std::string host =
        url.substr(start, slash == std::string::npos ? url.npos : slash - start);
    std::string p = slash == std::string::npos ? "" : url.substr(slash);
    if (host.empty())
        return false;
    for (char c : host)
        if (!host_allowed(c))
            return false;
    for (char c : p)
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr("/-._~", c) == nullptr)
            return false;
    // Trailing slashes go before the check for doubled ones, so "/bench//" is accepted as "/bench"
    // while "/a//b" is refused.
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    if (p.find("//") != std::string::npos || p.find("/./") != std::string::npos ||
        p.find("/../") != std::string::npos)
        return false;
    *path = p;
    *normalised = url.substr(0, start) + host + p;
    return true;
}

// Builds the service step by step and returns null with *error filled when a step fails.
// exit_status is written only for an unusable reference run; after other failures it keeps the
// caller's value. The order matters: fork, database, port, logs and metrics, then the threads that
// do the work.
service_handle start_service(const service_config &config, std::string *error, int *exit_status)
{
    service_handle s(new service(config));
    // An IPv6 address needs brackets before a port can follow it in a URL or message; binding
    // takes the address as configured.
    const std::string host = config.listen_host.find(':') != std::string::npos
                                 ? "[" + config.listen_host + "]"
                                 : config.listen_host;
    // Forked before this service starts a thread (see verifier_process).
    if (config.workers > 0 && !s->verifier.start()) {
        *error = std::string("cannot start the verifier process: ") + std::strerror(errno);
        return nullptr;
    }
    std::string client_key;
    reference_check reference{};
    try {
        s->store = std::make_unique<result_store>(config.database, config.outliers);
        client_key = s->store->client_key();
        // Jobs still queued in the database from an earlier run are counted in, so the shared
        // counts do not start at zero while work is waiting.
        const queue_totals queued = s->store->queued();
        s->counts.queued = queued.jobs;
        s->counts.queued_seconds = queued.seconds;
        reference = check_reference_run(*s->store, config.reference_run);
    } catch (const std::exception &e) {
        *error = std::string("database: ") + e.what();
        return nullptr;
    }
    // A reference that names nothing usable would leave every page without its headline figures,
    // saying nothing why.
    if (!reference.usable) {
        *error = reference.text;
        if (exit_status != nullptr)
            *exit_status = 2;
        return nullptr;
    }
    // Cleared so that a failed bind reports its own cause and not an older error; if it stays 0,
    // the message falls back to "address not available".
    errno = 0;
    // Port 0 lets the system choose, and the chosen number is kept in s->port. A negative value
    // means that binding failed.
    s->port =
        config.listen_port == 0
            ? s->server.bind_to_any_port(config.listen_host)
            : (s->server.bind_to_port(config.listen_host, config.listen_port) ? config.listen_port
                                                                              : -1);
    if (s->port < 0) {
        *error = "cannot listen on " + host + ":" + std::to_string(config.listen_port) + ": " +
                 (errno != 0 ? std::strerror(errno) : "address not available");
        return nullptr;
    }
    // Has to come after the bind: with listen port 0, the default URL needs the port actually
    // obtained.
    const std::string url = config.public_url.empty()
                                ? "http://" + host + ":" + std::to_string(s->port)
                                : config.public_url;
    std::string public_url, prefix;
    if (!normalise_public_url(url, &public_url, &prefix)) {
        *error = "public URL \"" + url + "\" is not http[s]://host[:port][/path]";
        return nullptr;
    }
    if (!config.access_log.empty() && !s->access.open(config.access_log, s->log, error))
        return nullptr;
    // A negative port means no metrics server. Its callback reads the store, which is why the
    // store is opened first.
    if (config.metrics_port >= 0) {
        s->metrics =
            std::make_unique<metrics_server>([&s = *s] { return metrics_text(queue_now(s)); });
        if (!s->metrics->start(config.metrics_host, config.metrics_port, error))
            return nullptr;
    }
    s->where.reset(new site{*s->store, public_url, prefix, client_key, config.reference_run});

    // Early returns end above this line. They leave stopped true, so the deleter skips the
    // shutdown of parts that were never started; from here on stop_service does its full work.
    s->stopped = false;
    s->workers = std::make_unique<verification_workers>(
        *s->store, s->verifier, config.limits, config.outliers, s->counts, s->log, config.workers);
    const queue_bounds bounds{config.client_queue_limit, config.queue_limit};
    // The workers are created first because the writer's callback holds a plain pointer to them
    // and wakes them through it.
    s->writer = std::make_unique<ingest_writer>(*s->store, s->counts, s->log, bounds,
                                                [w = s->workers.get()] { w->wake(); });
    s->retention = std::make_unique<document_retention>(*s->store, s->log, config.document_days);
    s->blocks = std::make_unique<block_list>(*s->store, s->log);
    s->taking.reset(new intake{*s->where, s->rate, *s->writer, s->counts, client_key,
                               config.trusted_proxy, config.submissions_per_minute, bounds,
                               config.workers, config.limits, *s->blocks});
    s->routes = add_routes(s->server, *s->where, *s->taking, s->counts, s->log);
    observe_answers(s->server, s->routes, config.trusted_proxy,
                    config.access_log.empty() ? nullptr : &s->access);
    // listen_after_bind blocks while the server runs, so it gets a thread of its own, which
    // stop_service joins.
    s->listener = std::thread([&server = s->server] { server.listen_after_bind(); });
    // stop() only reaches a server that has started listening.
    while (!s->server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s->log.line("listening on %s:%d for %s (%s, %d verification worker%s)", host.c_str(), s->port,
                public_url.c_str(), s->store->postgres() ? "PostgreSQL" : "SQLite", config.workers,
                config.workers == 1 ? "" : "s");
    s->log.line("%s", reference.text.c_str());
    if (s->metrics)
        s->log.line("metrics on %s:%d", config.metrics_host.c_str(), s->metrics->port());
    return s;
}

int service_port(const service &s)
{
    return s.port;
}

bool reopen_access_log(service &s, std::string *error)
{
    return s.access.reopen(error);
}

// Does nothing on a second call, so the deleter may follow an explicit stop. The server goes
// first, so that no request can bring new work to the parts stopped after it.
void stop_service(service &s)
{
    if (s.stopped)
        return;
    s.stopped = true;
    s.server.begin_stopping();
    s.server.stop();
    // Needed before the service is destroyed as well: destroying a std::thread that is still
    // joinable ends the program.
    s.listener.join(); // every connection has been answered and closed
    if (s.metrics)
        s.metrics->stop();
    s.access.stop(); // every answer has been logged
    // The writer stops before the workers, since its callback calls wake() on them.
    s.writer->stop();
    s.workers->stop();
    s.retention.reset();
    s.log.line("stopped");
}

// Also runs when start_service gives up early; stopped is then still true, so only the delete
// takes effect.
void service_deleter::operator()(service *s) const
{
    stop_service(*s);
    delete s;
}
