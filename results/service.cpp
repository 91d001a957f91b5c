#include "results/service.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "results/digest.h"
#include "results/formats.h"
#include "results/pages.h"
#include "results/store.h"
#include "submit/result_document.h"

namespace {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;

// Batches of submissions written in one transaction, and how many may wait for the writer.
constexpr std::size_t ingest_batch = 256;
constexpr std::size_t ingest_waiting = 4096;
constexpr int list_limit_max = 1000;

void log_line(bool quiet, const char *format, ...)
{
    if (quiet)
        return;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "kestrun-results: %s\n", line);
}

// Keyed, so that the stored hash cannot be reversed by trying every address.
std::string address_hash(const std::string &key, const std::string &address)
{
    return hmac_sha256(key, address).substr(0, 16);
}

// 128 bits from the system's random source, as 32 hex digits.
bool new_claim_code(std::string *code)
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    *code = to_hex(std::string(reinterpret_cast<char *>(bytes), sizeof bytes));
    return true;
}

// A token bucket per client: `per_minute` submissions, refilled evenly over the minute.
class rate_limiter {
  public:
    explicit rate_limiter(int per_minute) : per_minute_(per_minute) {}

    // True when the client may submit now; otherwise the seconds until it may.
    bool allow(const std::string &client, double *retry_after)
    {
        if (per_minute_ <= 0)
            return true;
        const double capacity = per_minute_, refill = per_minute_ / 60.0;
        const auto now = steady::now();
        std::lock_guard lock(mutex_);
        if (buckets_.size() >= bucket_limit && !buckets_.count(client))
            forget_full(now, capacity, refill);
        if (buckets_.size() >= bucket_limit && !buckets_.count(client)) {
            *retry_after = 60;
            return false;
        }
        auto [it, added] = buckets_.try_emplace(client, bucket{capacity, now});
        bucket &b = it->second;
        b.tokens = std::min(capacity, b.tokens + seconds(now - b.last) * refill);
        b.last = now;
        if (b.tokens >= 1.0) {
            b.tokens -= 1.0;
            return true;
        }
        *retry_after = std::ceil((1.0 - b.tokens) / refill);
        return false;
    }

  private:
    struct bucket {
        double tokens;
        steady::time_point last;
    };
    static constexpr std::size_t bucket_limit = 100000;
    int per_minute_;
    std::mutex mutex_;
    std::unordered_map<std::string, bucket> buckets_;

    static double seconds(steady::duration d) { return std::chrono::duration<double>(d).count(); }

    // A client whose bucket has refilled is indistinguishable from a new one.
    void forget_full(steady::time_point now, double capacity, double refill)
    {
        for (auto it = buckets_.begin(); it != buckets_.end();)
            it = it->second.tokens + seconds(now - it->second.last) * refill >= capacity
                     ? buckets_.erase(it)
                     : std::next(it);
    }
};

// The address that rate limits and hashes count: one IPv4 address, or one IPv6 /64 (what a
// single subscriber usually holds).
std::string client_address(const httplib::Request &req, const std::string &trusted_proxy)
{
    std::string address = req.remote_addr;
    if (!trusted_proxy.empty() && address == trusted_proxy && req.has_header("X-Forwarded-For")) {
        // The proxy appends the address it saw last; earlier entries are the client's to forge.
        const std::string forwarded = req.get_header_value("X-Forwarded-For");
        const std::size_t comma = forwarded.rfind(',');
        address = forwarded.substr(comma == std::string::npos ? 0 : comma + 1);
        address.erase(0, address.find_first_not_of(" \t"));
        address.erase(address.find_last_not_of(" \t") + 1);
    }
    unsigned char v6[16];
    if (inet_pton(AF_INET6, address.c_str(), v6) == 1) {
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        char text[INET6_ADDRSTRLEN];
        if (std::memcmp(v6, mapped, sizeof mapped) == 0)
            return inet_ntop(AF_INET, v6 + 12, text, sizeof text) ? text : address;
        std::memset(v6 + 8, 0, 8);
        return inet_ntop(AF_INET6, v6, text, sizeof text) ? std::string(text) + "/64" : address;
    }
    return address;
}

// A list query, checked: which results, in which order, from where, and which figure to show.
struct list_request {
    result_query query;
    bool show_figure = false;
};

bool parse_list_query(const httplib::Request &req, list_request *out, std::string *error)
{
    static const char *const allowed[] = {"suite", "cpu",  "state", "row",  "tests",
                                          "mode",  "sort", "limit", "after"};
    for (const auto &param : req.params) {
        bool known = false;
        for (const char *name : allowed)
            known = known || param.first == name;
        if (!known) {
            *error = "unknown parameter \"" + param.first + "\"";
            return false;
        }
        if (req.get_param_value_count(param.first) > 1) {
            *error = "parameter \"" + param.first + "\" given twice";
            return false;
        }
    }
    auto value = [&](const char *name, const char *fallback) {
        return req.has_param(name) ? req.get_param_value(name) : std::string(fallback);
    };
    result_query &q = out->query;
    q.workload_suite = value("suite", workload_suite_name);
    q.cpu = value("cpu", "");
    if (q.workload_suite.size() > 64 || q.cpu.size() > 255) {
        *error = "suite or cpu too long";
        return false;
    }

    const std::string state = value("state", "verified");
    if (state != "any") {
        bool found = false;
        for (verify_state s : {verify_state::pending, verify_state::verified,
                               verify_state::rejected, verify_state::unverifiable})
            if (state == verify_state_name(s)) {
                q.state = s;
                found = true;
            }
        if (!found) {
            *error = "state must be pending, verified, rejected, unverifiable or any";
            return false;
        }
    }

    int row = -1;
    if (req.has_param("row")) {
        const std::string id = req.get_param_value("row");
        for (int i = 0; i < test_count; ++i)
            if (id == ids[i])
                row = i;
        if (row < 0) {
            *error = "row must be one of the test ids, such as primes";
            return false;
        }
    }
    const std::string set = value("tests", "raw"), mode = value("mode", "multicore");
    if ((set != "raw" && set != "real") || (mode != "multicore" && mode != "singlecore")) {
        *error = "tests must be raw or real, mode multicore or singlecore";
        return false;
    }
    if (row >= 0) {
        q.figure = figure_index(set == "raw" ? 0 : 1, row, mode == "multicore" ? 0 : 1);
        out->show_figure = true;
    }

    const std::string sort = value("sort", "newest");
    if (sort == "newest" || sort == "oldest") {
        q.order = sort == "newest" ? result_order::newest : result_order::oldest;
    } else if (sort == "best" || sort == "worst") {
        if (row < 0 || q.state != verify_state::verified) {
            *error = "sort=best and sort=worst need a row and cover verified results only";
            return false;
        }
        q.order = (sort == "best") != lower_is_better(row) ? result_order::figure_descending
                                                           : result_order::figure_ascending;
    } else {
        *error = "sort must be newest, oldest, best or worst";
        return false;
    }

    const std::string limit = value("limit", "50");
    char *end = nullptr;
    const long n = std::strtol(limit.c_str(), &end, 10);
    if (limit.empty() || *end != '\0' || n < 1 || n > list_limit_max) {
        *error = "limit must be from 1 to " + std::to_string(list_limit_max);
        return false;
    }
    q.limit = static_cast<int>(n);

    if (req.has_param("after")) {
        const std::string after = req.get_param_value("after");
        const bool by_figure =
            q.order == result_order::figure_ascending || q.order == result_order::figure_descending;
        const std::size_t comma = after.find(',');
        const std::string id_text =
            by_figure && comma != std::string::npos ? after.substr(comma + 1) : after;
        const long long id = std::strtoll(id_text.c_str(), &end, 10);
        bool ok = !id_text.empty() && *end == '\0' && id >= 0 &&
                  by_figure == (comma != std::string::npos);
        if (ok && by_figure) {
            const std::string v = after.substr(0, comma);
            q.after_value = std::strtod(v.c_str(), &end);
            ok = !v.empty() && *end == '\0' && std::isfinite(q.after_value);
        }
        if (!ok) {
            *error = "after must be the \"next\" value of the previous page";
            return false;
        }
        q.after = true;
        q.after_id = id;
    }
    return true;
}

std::string next_cursor(const result_query &q, const std::vector<result_row> &rows)
{
    if (rows.size() < static_cast<std::size_t>(q.limit))
        return {};
    const result_row &last = rows.back();
    if (q.order == result_order::newest || q.order == result_order::oldest)
        return std::to_string(last.id);
    char value[32];
    std::snprintf(value, sizeof value, "%.17g", last.sort_value);
    return std::string(value) + "," + std::to_string(last.id);
}

const char *status_text(int status)
{
    switch (status) {
    case 400:
        return "bad request";
    case 404:
        return "not found";
    case 405:
        return "method not allowed";
    case 413:
        return "request too large";
    case 414:
        return "request target too long";
    default:
        return "request failed";
    }
}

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

// A submission waiting for the writer, and what became of it.
struct pending_insert {
    new_result result;
    insert_outcome outcome{};
    bool failed = false;
    bool done = false;
    std::condition_variable finished; // with the ingest mutex: wakes only this submission
};

} // namespace

struct service {
    service_config config;
    std::string public_url;
    std::string prefix;
    std::unique_ptr<result_store> store;
    std::string client_key;
    page_site pages;
    guarded_server server;
    rate_limiter rate;
    int port = 0;
    std::thread listener;
    bool stopped = false;

    std::mutex ingest_mutex;
    std::condition_variable ingest_work;
    std::deque<pending_insert *> ingest_queue;
    bool ingest_stop = false;
    std::thread writer;
    std::atomic<std::int64_t> queued{0};
    std::atomic<std::int64_t> finishing{0}; // verdicts and summaries being written

    std::atomic<bool> verify_stop{false};
    std::mutex wake_mutex;
    std::condition_variable wake;
    std::vector<std::thread> workers;

    explicit service(const service_config &c)
        : config(c), server(c.http), rate(c.submissions_per_minute)
    {
    }
};

namespace {

void write_batches(service &s)
{
    auto counted = steady::now();
    for (;;) {
        std::vector<pending_insert *> batch;
        {
            std::unique_lock lock(s.ingest_mutex);
            s.ingest_work.wait_for(lock, std::chrono::seconds(1),
                                   [&] { return !s.ingest_queue.empty() || s.ingest_stop; });
            if (s.ingest_queue.empty() && s.ingest_stop)
                return;
            while (!s.ingest_queue.empty() && batch.size() < ingest_batch) {
                batch.push_back(s.ingest_queue.front());
                s.ingest_queue.pop_front();
            }
        }
        if (!batch.empty()) {
            std::vector<new_result> rows;
            rows.reserve(batch.size());
            for (pending_insert *p : batch)
                rows.push_back(std::move(p->result));
            std::vector<insert_outcome> outcomes;
            bool failed = false;
            try {
                outcomes = s.store->insert_results(rows);
            } catch (const std::exception &error) {
                failed = true;
                log_line(s.config.quiet, "cannot store submissions: %s", error.what());
            }
            // The queue grows before any submitter hears of it, so that the next submission
            // sees the new length.
            std::int64_t added = 0;
            for (std::size_t i = 0; i < outcomes.size(); ++i)
                added += outcomes[i].duplicate ? 0 : 1;
            s.queued += added;
            {
                std::lock_guard lock(s.ingest_mutex);
                for (std::size_t i = 0; i < batch.size(); ++i) {
                    batch[i]->failed = failed;
                    if (!failed)
                        batch[i]->outcome = outcomes[i];
                    batch[i]->done = true;
                    batch[i]->finished.notify_one();
                }
            }
            s.wake.notify_all();
        }
        // Other instances and the workers change the queue too: count it afresh now and then.
        if (steady::now() - counted >= std::chrono::seconds(1)) {
            try {
                s.queued = s.store->queued_jobs();
            } catch (const std::exception &) {
            }
            counted = steady::now();
        }
    }
}

// Waits for the writer to keep the submission; false when the writer's queue is full.
bool store_submission(service &s, pending_insert &p)
{
    std::unique_lock lock(s.ingest_mutex);
    if (s.ingest_queue.size() >= ingest_waiting || s.ingest_stop)
        return false;
    s.ingest_queue.push_back(&p);
    s.ingest_work.notify_one();
    p.finished.wait(lock, [&] { return p.done; });
    return true;
}

void verify_jobs(service &s, int slot)
{
    // Verification yields to the HTTP threads.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
    prepare_verification_inputs();
    while (!s.verify_stop.load()) {
        std::optional<verification_job> job;
        bool failed = false;
        try {
            job = s.store->take_job(slot);
        } catch (const std::exception &error) {
            log_line(s.config.quiet, "cannot take a verification job: %s", error.what());
            failed = true;
        }
        if (!job) {
            // Idle: woken by new submissions, or polling for other instances' (and, after a
            // database failure, waiting a while before the next try).
            std::unique_lock lock(s.wake_mutex);
            s.wake.wait_for(lock, std::chrono::milliseconds(failed ? 5000 : 500),
                            [&] { return s.verify_stop.load(); });
            continue;
        }
        submission fields{};
        const document_check check = read_submission(job->document, &fields);
        verdict v;
        if (check.status != 0) {
            v.state = verify_state::rejected;
            v.reason = "the stored document no longer passes the checks: " + check.reason;
        } else {
            v = verify_submission(fields, s.config.limits, &s.verify_stop);
        }
        if (v.state == verify_state::pending) {
            s.store->return_job(slot, *job);
            continue;
        }
        // Counted from before the job leaves the database until the pages' summaries include it,
        // so that the health count reaching 0 means the pages show every run.
        ++s.finishing;
        try {
            s.store->finish_job(slot, *job, v, fields, now_milliseconds());
            --s.queued;
            log_line(s.config.quiet, "result %lld %s%s%s%s (%.2f CPU-s)",
                     static_cast<long long>(job->result_id), verify_state_name(v.state),
                     v.kernel.empty() ? "" : ", kernel ", v.kernel.c_str(),
                     v.reason.empty() ? "" : (": " + v.reason).c_str(), v.cpu_seconds);
        } catch (const std::exception &error) {
            log_line(s.config.quiet, "cannot store the verdict on result %lld: %s",
                     static_cast<long long>(job->result_id), error.what());
            --s.finishing;
            continue;
        }
        // The pages' medians and percentiles; a failure leaves them a run behind until the next.
        try {
            if (v.state == verify_state::verified) {
                s.store->summarise_processor(slot, fields);
                s.store->refresh_figure_points(false);
            }
        } catch (const std::exception &error) {
            log_line(s.config.quiet, "cannot update the summaries after result %lld: %s",
                     static_cast<long long>(job->result_id), error.what());
        }
        --s.finishing;
    }
}

void handle_submission(service &s, const httplib::Request &req, const std::string &body,
                       httplib::Response &res)
{
    const std::string client = client_address(req, s.config.trusted_proxy);
    double retry_after = 0;
    if (!s.rate.allow(client, &retry_after)) {
        res.set_header("Retry-After", std::to_string(static_cast<long long>(retry_after)));
        send_reason(res, 429,
                    "more than " + std::to_string(s.config.submissions_per_minute) +
                        " submissions a minute from this address");
        return;
    }
    if (body.size() > result_document_capacity) {
        send_reason(res, 413, "a result document is at most 131072 bytes");
        return;
    }
    if (s.queued.load() >= s.config.queue_limit) {
        res.set_header("Retry-After", "60");
        send_reason(res, 503, "the verification queue is full; try again later");
        return;
    }
    pending_insert p;
    const document_check check = read_submission(body, &p.result.fields);
    if (check.status != 0) {
        send_reason(res, check.status, check.reason);
        return;
    }
    std::string code;
    if (!new_claim_code(&code)) {
        send_reason(res, 503, "no claim code could be made; try again later");
        return;
    }
    p.result.document = body;
    p.result.received_ms = now_milliseconds();
    p.result.client_hash = address_hash(s.client_key, client);
    p.result.claim_hash = sha256(code);
    p.result.document_hash = sha256(body);
    if (!store_submission(s, p) || p.failed) {
        res.set_header("Retry-After", "10");
        send_reason(res, 503, "the result could not be stored; try again later");
        return;
    }
    const std::string result_url = s.public_url + "/r/" + std::to_string(p.outcome.id);
    if (p.outcome.duplicate) {
        // The same run again: it is kept once, and its claim code stays with the first upload.
        send_json(res, 200, dump(json{{"result_url", result_url}, {"duplicate", true}}));
        return;
    }
    send_json(
        res, 201,
        dump(json{{"result_url", result_url}, {"claim_url", s.public_url + "/claim/" + code}}));
}

std::int64_t id_from_match(const httplib::Request &req)
{
    return std::strtoll(req.matches[1].str().c_str(), nullptr, 10);
}

void add_routes(service &s)
{
    httplib::Server &server = s.server;
    const std::string base = regex_escaped(s.prefix);
    server.set_payload_max_length(result_document_capacity);
    server.set_default_headers(
        {{"X-Content-Type-Options", "nosniff"},
         {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"},
         {"Referrer-Policy", "no-referrer"},
         {"Cache-Control", "no-cache"}});
    server.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty())
            send_reason(res, res.status, status_text(res.status));
    });
    server.set_exception_handler(
        [&s](const httplib::Request &, httplib::Response &res, std::exception_ptr ep) {
            std::string what = "unknown";
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception &error) {
                what = error.what();
            } catch (...) {
            }
            const bool database = what.rfind("SQLite", 0) == 0 || what.rfind("PostgreSQL", 0) == 0;
            log_line(s.config.quiet, "request failed: %s", what.c_str());
            send_reason(res, database ? 503 : 500,
                        database ? "the database is not available" : "internal error");
        });

    // The body is taken as it comes, whatever the Content-Type says (the library would parse a
    // form-encoded body, and cap it at 8 KiB).
    server.Post(base + "/api/v1/submissions",
                [&s](const httplib::Request &req, httplib::Response &res,
                     const httplib::ContentReader &reader) {
                    std::string body;
                    bool too_large = false;
                    const bool whole = reader([&](const char *data, std::size_t length) {
                        too_large = body.size() + length > result_document_capacity;
                        if (!too_large)
                            body.append(data, length);
                        return !too_large;
                    });
                    if (!whole) {
                        res.set_header("Connection", "close");
                        if (too_large || res.status == 413)
                            send_reason(res, 413, "a result document is at most 131072 bytes");
                        else
                            send_reason(res, 400, "the body could not be read");
                        return;
                    }
                    handle_submission(s, req, body, res);
                });
    server.Get(base + R"(/api/v1/results/(\d{1,18}))", [&s](const httplib::Request &req,
                                                            httplib::Response &res) {
        const std::optional<result_row> row = s.store->find_result(id_from_match(req));
        if (!row)
            send_reason(res, 404, "no such result");
        else
            send_json(res, 200,
                      result_json(*row, s.public_url,
                                  {{"standing", standing_json(standing_of(*s.store, *row))}}));
    });
    auto list = [&s](const httplib::Request &req, httplib::Response &res, bool csv) {
        list_request request;
        std::string error;
        if (!parse_list_query(req, &request, &error)) {
            send_reason(res, 400, error);
            return;
        }
        const std::vector<result_row> rows = s.store->list_results(request.query);
        const std::string next = next_cursor(request.query, rows);
        if (csv) {
            if (!next.empty())
                res.set_header("X-Next-After", next);
            res.status = 200;
            res.set_content(results_csv(rows, s.public_url), "text/csv; charset=utf-8");
            return;
        }
        json items = json::array();
        for (const result_row &r : rows) {
            json item = summary_json(r, s.public_url);
            if (request.show_figure)
                item["figure"] = r.fields.results[request.query.figure].display_metric;
            items.push_back(std::move(item));
        }
        send_json(res, 200,
                  dump(json{{"results", std::move(items)},
                            {"next", next.empty() ? json(nullptr) : json(next)}}));
    };
    server.Get(base + "/api/v1/results", [list](const httplib::Request &req,
                                                httplib::Response &res) { list(req, res, false); });
    server.Get(
        base + "/api/v1/results.csv",
        [list](const httplib::Request &req, httplib::Response &res) { list(req, res, true); });
    server.Get(base + "/api/v1/health", [&s](const httplib::Request &, httplib::Response &res) {
        // Pending verifications, and verdicts whose summaries are still being written.
        send_json(res, 200,
                  dump(json{{"status", "ok"},
                            {"queued",
                             std::max<std::int64_t>(0, s.queued.load()) + s.finishing.load()}}));
    });
    add_page_routes(server, s.pages);
}

bool host_allowed(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr(".-:[]", c) != nullptr;
}

} // namespace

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
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    if (p.find("//") != std::string::npos || p.find("/./") != std::string::npos ||
        p.find("/../") != std::string::npos)
        return false;
    *path = p;
    *normalised = url.substr(0, start) + host + p;
    return true;
}

service_handle start_service(const service_config &config, std::string *error)
{
    service_handle s(new service(config));
    s->stopped = true; // nothing runs yet
    const std::string host = config.listen_host.find(':') != std::string::npos
                                 ? "[" + config.listen_host + "]"
                                 : config.listen_host;
    try {
        s->store = std::make_unique<result_store>(config.database);
        s->client_key = s->store->client_key();
        s->queued = s->store->queued_jobs();
    } catch (const std::exception &e) {
        *error = std::string("database: ") + e.what();
        return nullptr;
    }
    errno = 0;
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
    const std::string url = config.public_url.empty()
                                ? "http://" + host + ":" + std::to_string(s->port)
                                : config.public_url;
    if (!normalise_public_url(url, &s->public_url, &s->prefix)) {
        *error = "public URL \"" + url + "\" is not http[s]://host[:port][/path]";
        return nullptr;
    }
    s->pages = {s->store.get(), s->public_url, s->prefix, regex_escaped(s->prefix), s->client_key};
    add_routes(*s);

    s->stopped = false;
    s->writer = std::thread(write_batches, std::ref(*s));
    for (int i = 0; i < config.workers; ++i)
        s->workers.emplace_back(verify_jobs, std::ref(*s), i);
    s->listener = std::thread([&server = s->server] { server.listen_after_bind(); });
    // stop() only reaches a server that has started listening.
    while (!s->server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    log_line(config.quiet, "listening on %s:%d for %s (%s, %d verification worker%s)", host.c_str(),
             s->port, s->public_url.c_str(), s->store->postgres() ? "PostgreSQL" : "SQLite",
             config.workers, config.workers == 1 ? "" : "s");
    return s;
}

int service_port(const service &s)
{
    return s.port;
}
const std::string &service_public_url(const service &s)
{
    return s.public_url;
}

void stop_service(service &s)
{
    if (s.stopped)
        return;
    s.stopped = true;
    s.server.begin_stopping();
    s.server.stop();
    s.listener.join(); // every connection has been answered and closed
    {
        std::lock_guard lock(s.ingest_mutex);
        s.ingest_stop = true;
    }
    s.ingest_work.notify_all();
    s.writer.join();
    s.verify_stop = true;
    s.wake.notify_all();
    for (std::thread &t : s.workers)
        t.join();
    log_line(s.config.quiet, "stopped");
}

void service_deleter::operator()(service *s) const
{
    stop_service(*s);
    delete s;
}
