/*
 * Keeps the waiting work in verification_jobs in a fair order. Enqueuing sets a job's finish to
 * its cost past the later of the clock and its client's last finish. Advancing reads the same
 * table to move the clock, which in turn is the earliest start for later entries.
 */
#include "results/storage/queue.h"

#include <algorithm>

namespace {

// "(?, ?, …)" for `n` values.
std::string placeholders(std::size_t n)
{
    std::string list = "(";
    for (std::size_t i = 0; i < n; ++i)
        list += i == 0 ? "?" : ", ?";
    return list + ")";
}

} // namespace

queued_work queued_now(sql_connection &db, const std::vector<std::string> &clients)
{
    queued_work q;
    const sql_rows all = db.query("SELECT COUNT(*), COALESCE(SUM(cost), 0) FROM verification_jobs");
    q.total = {all.integer(0, 0), all.real(0, 1)};
    std::vector<sql_value> params;
    // A repeated client adds one parameter only, and its 0.0 stays when the grouped query returns
    // no row for it.
    for (const std::string &c : clients)
        if (q.client_seconds.emplace(c, 0.0).second)
            params.emplace_back(sql_bytes{c});
    // With no clients the list would be "()", which PostgreSQL rejects after IN.
    if (params.empty())
        return q;
    const sql_rows rows =
        db.query("SELECT client_hash, SUM(cost) FROM verification_jobs WHERE client_hash IN " +
                     placeholders(params.size()) + " GROUP BY client_hash",
                 params);
    for (std::size_t r = 0; r < rows.size(); ++r)
        q.client_seconds[rows.text(r, 0)] = rows.real(r, 1);
    return q;
}

void enqueue(sql_connection &db, const std::vector<queue_entry> &entries)
{
    if (entries.empty())
        return;
    const double clock =
        db.query("SELECT COALESCE(MAX(virtual_seconds), 0) FROM verification_clock").real(0, 0);
    // Where each client's waiting work ends now.
    std::map<std::string, double> last;
    std::vector<sql_value> clients;
    for (const queue_entry &e : entries)
        if (last.emplace(e.client_hash, clock).second)
            clients.emplace_back(sql_bytes{e.client_hash});
    const sql_rows ends =
        db.query("SELECT client_hash, MAX(finish) FROM verification_jobs WHERE client_hash IN " +
                     placeholders(clients.size()) + " GROUP BY client_hash",
                 clients);
    for (std::size_t r = 0; r < ends.size(); ++r) {
        double &end = last[ends.text(r, 0)];
        // With the clock at 100 and a last finish of 130, entries costing 10 and 5 finish at 140
        // and 145; with a last finish of 80 they finish at 110 and 115.
        end = std::max(end, ends.real(r, 1));
    }
    std::string sql =
        "INSERT INTO verification_jobs (result_id, queued_ms, client_hash, cost, finish) VALUES ";
    std::vector<sql_value> values;
    for (const queue_entry &e : entries) {
        double &end = last[e.client_hash];
        end += e.cost;
        sql += values.empty() ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)";
        values.insert(values.end(),
                      {e.result_id, e.queued_ms, sql_bytes{e.client_hash}, e.cost, end});
    }
    db.query(sql, values);
    if (db.postgres())
        db.query("SELECT pg_notify(?, '')", {std::string(job_channel)});
}

// A job of cost 12 with three distinct clients queued moves the clock by 4. The job's row must
// still exist, as it supplies the cost and counts its client; without it, COALESCE makes the step
// 0.
void advance_queue_clock(sql_connection &db, std::int64_t result_id)
{
    db.query("UPDATE verification_clock SET virtual_seconds = virtual_seconds + COALESCE("
             "(SELECT cost FROM verification_jobs WHERE result_id = ?) / NULLIF("
             "(SELECT COUNT(DISTINCT client_hash) FROM verification_jobs), 0), 0)",
             {result_id});
}
