#include "results/api.h"

#include <algorithm>

#include <openssl/rand.h>

#include "results/intake/digest.h"
#include "results/storage/columns.h"
#include "results/verification/limits.h"
#include "results/view/formats.h"
#include "results/view/machine.h"
#include "results/view/paths.h"
#include "results/view/query.h"
#include "results/view/standing.h"
#include "submit/result_document.h"

namespace {

using json = nlohmann::json;

// 128 bits from the system's random source, as 32 hex digits.
bool new_claim_code(std::string *code)
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    *code = to_hex(std::string(reinterpret_cast<char *>(bytes), sizeof bytes));
    return true;
}

// What can be told of a document before any of its work is recomputed: work beyond what this
// service recomputes leaves it unverifiable; anything else waits for the workers at its cost.
// (A physical limit it breaks refuses it before this: see submit_result.)
void decide_before_verifying(new_result &kept, const verify_limits &limits)
{
    const submission &f = kept.fields;
    kept.cost = verification_cost(f);
    if (const std::string beyond = beyond_limits(f, limits); !beyond.empty()) {
        kept.decided.state = verify_state::unverifiable;
        kept.decided.reason = beyond;
    }
}

// 503 for a full queue, with the time this instance's workers take to verify what is over the
// bound (at least 10 s, at most 10 minutes).
void queue_full(const intake &in, double over_seconds, httplib::Response &res)
{
    const double wait = over_seconds / std::max(1, in.workers);
    res.set_header("Retry-After",
                   std::to_string(static_cast<long long>(std::clamp(wait, 10.0, 600.0))));
    send_reason(res, 503,
                "the verification queue holds more than " +
                    std::to_string(static_cast<long long>(in.bounds.total_seconds)) +
                    " CPU-seconds of work; try again later");
}

} // namespace

std::string address_hash(const std::string &key, const std::string &address)
{
    return hmac_sha256(key, address).substr(0, 16);
}

const std::string document_too_large =
    "a result document is at most " + std::to_string(result_document_capacity) + " bytes";

void submit_result(intake &in, const httplib::Request &req, const std::string &body,
                   httplib::Response &res)
{
    const std::string client = client_address(req, in.trusted_proxy);
    if (const std::optional<client_block> b = in.blocks.blocked(client)) {
        send_reason(res, 403, block_refusal(*b, "submissions"));
        return;
    }
    double retry_after = 0;
    if (!in.rate.allow(client, &retry_after)) {
        res.set_header("Retry-After", std::to_string(static_cast<long long>(retry_after)));
        send_reason(res, 429,
                    "more than " + std::to_string(in.submissions_per_minute) +
                        " submissions a minute from this address");
        return;
    }
    if (body.size() > result_document_capacity) {
        send_reason(res, 413, document_too_large);
        return;
    }
    // No room for anything: refused before the document is read.
    const double queued = in.counts.queued_seconds.load();
    if (in.bounds.total_seconds > 0.0 && queued >= in.bounds.total_seconds) {
        queue_full(in, queued - in.bounds.total_seconds, res);
        return;
    }
    new_result kept;
    const document_check check = read_submission(body, &kept.fields);
    if (check.status != 0) {
        send_reason(res, check.status, check.reason);
        return;
    }
    // What no machine could have reported is refused like any other failed check, and not
    // kept: it is no measurement of anything, and keeping it would store what no bound counts.
    if (const limit_breach b =
            physical_limit_breach(kept.fields, clock_mhz(kept.fields.model, kept.fields.cpu));
        !b.reason.empty()) {
        send_reason(res, 422, b.row.empty() ? b.reason : b.row + ": " + b.reason);
        return;
    }
    decide_before_verifying(kept, in.limits);
    std::string code;
    if (!new_claim_code(&code)) {
        send_reason(res, 503, "no claim code could be made; try again later");
        return;
    }
    kept.document = body;
    kept.received_ms = now_milliseconds();
    kept.client_hash = address_hash(in.client_key, client);
    kept.claim_hash = sha256(code);
    kept.document_hash = sha256(body);
    kept.work_hash = work_hash_of(kept.fields);
    const double cost = kept.cost;
    insert_outcome outcome{};
    if (!in.writer.store(std::move(kept), &outcome)) {
        res.set_header("Retry-After", "10");
        send_reason(res, 503, "the result could not be stored; try again later");
        return;
    }
    const std::string result_url = in.where.run_url(outcome.id);
    switch (outcome.kind) {
    case insert_outcome::busy:
        res.set_header("Retry-After", "60");
        send_reason(res, 429,
                    "the runs this address has waiting would take more than " +
                        std::to_string(static_cast<long long>(in.bounds.client_seconds)) +
                        " CPU-seconds to verify; send this one when they are done");
        return;
    case insert_outcome::full:
        queue_full(in, in.counts.queued_seconds.load() + cost - in.bounds.total_seconds, res);
        return;
    case insert_outcome::duplicate:
        // The same run again: it is kept once, and its claim code stays with the first upload.
        send_json(res, 200, dump(json{{"result_url", result_url}, {"duplicate", true}}));
        return;
    case insert_outcome::copy:
        send_json(res, 409,
                  dump(json{{"reason", "the measurements of this run are those of run " +
                                           std::to_string(outcome.id) +
                                           ": a copy is not kept as a run of its own"},
                            {"result_url", result_url}}));
        return;
    case insert_outcome::kept:
        break;
    }
    send_json(res, 201,
              dump(json{{"result_url", result_url},
                        {"claim_url", in.where.public_url + claim_path(code)}}));
}

void result_api(const site &s, const httplib::Request &req, httplib::Response &res)
{
    const std::optional<result_row> row =
        s.store.find_result(std::strtoll(req.matches[1].str().c_str(), nullptr, 10));
    if (!row)
        send_reason(res, 404, "no such result");
    else
        send_json(res, 200,
                  result_json(
                      *row, s.public_url,
                      {{"standing", standing_json(standing_of(s.store, *row, s.reference_run))}}));
}

void result_list_api(const site &s, const httplib::Request &req, httplib::Response &res, bool csv)
{
    query q;
    result_query list;
    std::string error;
    if (!read_query(req,
                    {query_word::workload, query_word::suite, query_word::threads, query_word::row,
                     query_word::cpu, query_word::model, query_word::state, query_word::sort,
                     query_word::page},
                    true, &q, &error) ||
        !result_list_query(q, &list, &error)) {
        send_reason(res, 400, error);
        return;
    }
    // One more than the page: whether a next page exists.
    ++list.limit;
    std::vector<result_row> rows = s.store.list_results(list);
    --list.limit;
    const bool more = rows.size() > static_cast<std::size_t>(list.limit);
    if (more)
        rows.pop_back();
    const std::string next = more ? next_cursor(list, rows) : std::string();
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
        if (list.figure) {
            item["figure"] = r.fields.results[figure_index(*list.figure)].display_metric;
            item["unit"] = tests[list.figure->row].unit;
        }
        items.push_back(std::move(item));
    }
    send_json(res, 200,
              dump(json{{"results", std::move(items)},
                        {"next", next.empty() ? json(nullptr) : json(next)}}));
}

void health_api(const queue_counts &counts, httplib::Response &res)
{
    // Writes fail while a verdict waits for its write, and for a while after a batch of
    // submissions could not be written (its submitters were told to retry in 10 s).
    const std::int64_t failed_ms = counts.failed_write_ms.load();
    const bool failing =
        counts.unwritten.load() > 0 || (failed_ms != 0 && now_milliseconds() - failed_ms < 10000);
    if (failing)
        res.set_header("Retry-After", "10");
    // Pending verifications, and verdicts whose summaries are still being written.
    send_json(res, failing ? 503 : 200,
              dump(json{{"status", failing ? "cannot write" : "ok"},
                        {"queued",
                         std::max<std::int64_t>(0, counts.queued.load()) + counts.finishing.load()},
                        {"queued_seconds", std::max(0.0, counts.queued_seconds.load())}}));
}
