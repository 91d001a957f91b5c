// kestrun-results: receives, verifies and keeps the result documents that kestrun uploads.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <pthread.h>

#include "results/admin/admin.h"
#include "results/service.h"

namespace {

// The defaults quoted here are plain text. Apart from the worker count, which parse_arguments
// sets, they have to agree with the initial values of service_config, and a new option needs an
// entry here as well as in the parser.
const char usage[] =
    "usage: kestrun-results --db FILE|postgresql://... [--listen HOST:PORT] [--public-url URL]\n"
    "                       [--workers N] [options]\n"
    "       kestrun-results admin --db FILE|postgresql://... COMMAND (below)\n"
    "\n"
    "  --db FILE|URI            SQLite file (created when missing), or a PostgreSQL URI\n"
    "  --listen HOST:PORT       address to serve on (default 127.0.0.1:8080)\n"
    "  --public-url URL         base of the links handed out, http[s]://host[:port][/path];\n"
    "                           the routes live under its path (default http://HOST:PORT)\n"
    "  --workers N              verification threads (default: one per processor)\n"
    "  --rate-limit N           submissions a minute per client address (default 30, 0: none)\n"
    "  --trusted-proxy ADDRESS  a reverse proxy whose X-Forwarded-For names the client\n"
    "  --verify-budget SECONDS  work one document may take to verify, in CPU-seconds of the\n"
    "                           reference machine (default 60)\n"
    "  --client-queue SECONDS   the same, waiting in the queue from one client address\n"
    "                           (default 120; 0: no bound)\n"
    "  --queue-limit SECONDS    the same, waiting in the queue from all clients together;\n"
    "                           beyond it submissions get 503 (default 7200; 0: no bound)\n"
    "  --max-threads N          largest thread count of a run that is verified (default 64)\n"
    "  --http-threads N         requests served at once (default 32)\n"
    "  --request-timeout SECONDS  time allowed for one whole request (default 10)\n"
    "  --connections N          open connections in all (default 512)\n"
    "  --client-connections N   open connections from one client address, the trusted proxy\n"
    "                           excepted (default 8, 0: no limit)\n"
    "  --outlier-above FACTOR   a run this many times faster than its family's median is an\n"
    "                           outlier (default 2)\n"
    "  --outlier-below FACTOR   so is one this many times slower (default 3)\n"
    "  --keep-documents DAYS    days a rejected or unverifiable run keeps its document\n"
    "                           (default 30; 0: for ever)\n"
    "  --reference-run ID       the run that the pages' headline figures are relative to: a\n"
    "                           verified run of a common machine, such as a 1 GHz G4 (any\n"
    "                           other id stops the start, exit status 2)\n"
    "  --metrics-listen HOST:PORT  serve /metrics (Prometheus text format) there alone\n"
    "                           (default: no metrics)\n"
    "  --access-log FILE        append a JSON line per request to FILE (\"-\": standard\n"
    "                           output); SIGHUP opens it again after a rotation\n"
    "  -h, --help               this text\n";

// Ends the process through std::exit, which does not destroy the callers' local objects. That
// suits its callers, which all run while arguments are parsed, before a service exists.
[[noreturn]] void fail(const std::string &message)
{
    std::fprintf(stderr, "kestrun-results: %s\n", message.c_str());
    std::exit(1);
}

// Reads a whole decimal number within inclusive bounds or ends the program. Fractions are refused:
// for "2.5" strtol stops at the point, so the outlier factors take whole numbers only.
long number(const std::string &option, const std::string &text, long low, long high)
{
    char *end = nullptr;
    // strtol reports overflow through errno but never clears it, so a value left by an earlier
    // call would make a good number fail.
    errno = 0;
    const long n = std::strtol(text.c_str(), &end, 10);
    // The empty text needs its own test: strtol returns 0 for it with `end` at the terminator,
    // which would pass as a valid 0 wherever `low` allows it.
    if (text.empty() || *end != '\0' || errno != 0 || n < low || n > high)
        fail(option + " needs a number from " + std::to_string(low) + " to " +
             std::to_string(high) + ", not \"" + text + "\"");
    return n;
}

// "HOST:PORT" or "[IPv6]:PORT".
void parse_address(const std::string &option, const std::string &text, std::string *host, int *port)
{
    // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8080"
    // splits into "[::1]" and "8080".
    const std::size_t colon = text.rfind(':');
    // A colon at position 0 means an empty host, so ":8080" is refused; a missing port, as in
    // "localhost:", is caught by number().
    if (colon == std::string::npos || colon == 0)
        fail(option + " needs HOST:PORT, not \"" + text + "\"");
    *host = text.substr(0, colon);
    // Brackets serve only to delimit the address, so "[::1]" is stored as "::1".
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']')
        *host = host->substr(1, host->size() - 2);
    *port = static_cast<int>(number(option, text.substr(colon + 1), 0, 65535));
}

// Starts from the defaults of service_config and overwrites a field for each option given, so the
// last of repeated options wins. Any mistake ends the program through fail(), and a returned
// configuration has a database and, if one was given, a well-formed public URL.
service_config parse_arguments(int argc, char **argv)
{
    service_config config;
    const unsigned processors = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown; one worker is used then, since
    // 0 would mean none.
    config.workers = processors > 0 ? static_cast<int>(processors) : 1;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i], value;
        // Handled before the option table because it takes no value, and before the check for
        // --db, so that help works without a database.
        if (option == "-h" || option == "--help") {
            std::fputs(usage, stdout);
            std::fputs("\n", stdout);
            std::fputs(admin_usage, stdout);
            std::exit(0);
        }
        if (option.rfind("--", 0) != 0)
            fail("unexpected argument \"" + option + "\" (see --help)");
        // Both "--workers=4" and "--workers 4" are accepted. Only the first equals sign splits, so
        // a database URI with "?key=value" in it stays whole.
        const std::size_t equals = option.find('=');
        if (equals != std::string::npos) {
            value = option.substr(equals + 1);
            option = option.substr(0, equals);
        }
        // Must list the same names as the chain of comparisons below: a name missing here is
        // refused as unknown, and one that is only here would be accepted and then ignored without
        // a word.
        static const char *const options[] = {"--db",
                                              "--listen",
                                              "--public-url",
                                              "--workers",
                                              "--rate-limit",
                                              "--trusted-proxy",
                                              "--verify-budget",
                                              "--max-threads",
                                              "--queue-limit",
                                              "--http-threads",
                                              "--request-timeout",
                                              "--client-connections",
                                              "--connections",
                                              "--client-queue",
                                              "--outlier-above",
                                              "--outlier-below",
                                              "--keep-documents",
                                              "--reference-run",
                                              "--metrics-listen",
                                              "--access-log"};
        bool known = false;
        for (const char *name : options)
            known = known || option == name;
        // Comes before the value is fetched, so that a misspelt last option is reported as unknown
        // rather than as lacking a value.
        if (!known)
            fail("unknown option \"" + option + "\" (see --help)");
        // Tests for the equals sign, not for an empty value: "--access-log=" gives an empty text
        // and leaves the next argument alone.
        if (equals == std::string::npos) {
            if (i + 1 == argc)
                fail(option + " needs a value (see --help)");
            // Moves `i` on, so that the loop does not read the value as an option.
            value = argv[++i];
        }
        // The bounds passed to number() also keep the casts exact: every limit on an option stored
        // as int, at most 1000000, fits that type.
        if (option == "--db")
            config.database = value;
        else if (option == "--listen")
            parse_address(option, value, &config.listen_host, &config.listen_port);
        else if (option == "--metrics-listen")
            parse_address(option, value, &config.metrics_host, &config.metrics_port);
        else if (option == "--access-log")
            config.access_log = value;
        else if (option == "--public-url")
            config.public_url = value;
        else if (option == "--workers")
            config.workers = static_cast<int>(number(option, value, 0, 256));
        else if (option == "--rate-limit")
            config.submissions_per_minute = static_cast<int>(number(option, value, 0, 1000000));
        else if (option == "--trusted-proxy")
            config.trusted_proxy = value;
        else if (option == "--verify-budget")
            config.limits.cpu_seconds = static_cast<double>(number(option, value, 1, 86400));
        else if (option == "--max-threads")
            config.limits.thread_limit = number(option, value, 1, 1024);
        else if (option == "--queue-limit")
            config.queue_limit = static_cast<double>(number(option, value, 0, 1000000000));
        else if (option == "--client-queue")
            config.client_queue_limit = static_cast<double>(number(option, value, 0, 86400));
        else if (option == "--outlier-above")
            config.outliers.above = static_cast<double>(number(option, value, 1, 1000));
        else if (option == "--outlier-below")
            config.outliers.below = static_cast<double>(number(option, value, 1, 1000));
        else if (option == "--keep-documents")
            config.document_days = static_cast<int>(number(option, value, 0, 36500));
        else if (option == "--reference-run")
            config.reference_run = number(option, value, 1, 999999999999999999);
        else if (option == "--http-threads")
            config.http.threads = static_cast<int>(number(option, value, 1, 1024));
        else if (option == "--connections")
            config.http.connections = static_cast<int>(number(option, value, 1, 1000000));
        else if (option == "--client-connections")
            config.http.connections_per_address =
                static_cast<int>(number(option, value, 0, 1000000));
        else if (option == "--request-timeout")
            config.http.request_timeout = std::chrono::seconds(number(option, value, 1, 3600));
    }
    // Checked after the loop because options come in any order; "--db=" with nothing after it ends
    // here too.
    if (config.database.empty())
        fail("--db is required: an SQLite file or a postgresql:// URI (see --help)");
    // The split parts are dropped: this call only checks the form, so that a bad URL stops the
    // program before anything starts, and the configuration keeps the text as given.
    std::string url, path;
    if (!config.public_url.empty() && !normalise_public_url(config.public_url, &url, &path))
        fail("--public-url needs http[s]://host[:port][/path], not \"" + config.public_url + "\"");
    return config;
}

} // namespace

int main(int argc, char **argv)
{
    // The subcommand is recognised only as the first argument. Skipping the program name and
    // "admin" leaves its own arguments: "kestrun-results admin --db FILE" passes two.
    if (argc > 1 && std::strcmp(argv[1], "admin") == 0)
        return run_admin(argc - 2, argv + 2);
    const service_config config = parse_arguments(argc, argv);

    // Every thread inherits this mask; the signals are taken by sigwait below.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    // Has to come before start_service: a thread created earlier would leave these signals
    // unblocked, and a SIGTERM delivered to it would end the process at once instead of waiting
    // for sigwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::string error;
    // The exit status if the start fails, unless start_service sets another, such as the 2 that
    // the usage text gives for a bad reference run.
    int status = 1;
    service_handle service = start_service(config, &error, &status);
    if (!service) {
        std::fprintf(stderr, "kestrun-results: %s\n", error.c_str());
        return status;
    }
    // Output to a pipe or file is buffered, and without this it could stay unseen while the main
    // thread waits below.
    std::fflush(stdout);

    // The main thread spends the service's life in this loop. SIGHUP keeps it going even when the
    // log cannot be reopened, which is only reported; SIGTERM or SIGINT ends it.
    int received = 0;
    // SIGHUP: a rotation renamed the access log.
    while (sigwait(&signals, &received) == 0 && received == SIGHUP)
        if (!reopen_access_log(*service, &error))
            std::fprintf(stderr, "kestrun-results: %s\n", error.c_str());
    std::fprintf(stderr, "kestrun-results: %s: finishing the requests in progress\n",
                 received == SIGTERM ? "SIGTERM" : "SIGINT");
    // Released after the message, so that the operator knows why the process is ending before any
    // wait in the teardown.
    service.reset();
    return 0;
}
