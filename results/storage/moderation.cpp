// What the site's operator changes beside the service (withdrawn runs, runs verified again,
// blocked clients, visitors' reports), each change and its record in one transaction. Safe while
// services run on the same database: SQLite takes its write lock for each, PostgreSQL orders a
// withdrawal against a verdict by the result's row lock.
#include "results/storage/columns.h"
#include "results/storage/store.h"
#include "results/storage/store_sql.h"
#include "results/verification/verify.h"

namespace {

// The client that the operator's re-verifications are queued as: one client among the
// uploaders in the fair queue, so that however many runs are verified again, they take one
// client's share of the workers.
const std::string operator_client(16, '\0');

// Writes on the caller's connection, so that inside a transaction the record is committed or
// dropped together with the change it tells of. The action's id is left out of the insert;
// find_actions reads back the row's own.
void record(sql_connection &db, const operator_action &a)
{
    db.query("INSERT INTO operator_actions (at_ms, operator, action, subject, reason) "
             "VALUES (?, ?, ?, ?, ?)",
             {a.at_ms, a.operator_name, a.action, a.subject, a.reason});
}

// Takes the time here, once: withdraw_run reuses this at_ms for the run and for its reports, so
// that all three carry the same time. The subject, "run 42" for id 42, is the text that
// find_actions matches whole.
operator_action action_on(std::int64_t id, const char *action, const std::string &reason,
                          const std::string &who)
{
    return {0, now_milliseconds(), who, action, "run " + std::to_string(id), reason};
}

// Columns are taken by position into visitor_report's fields in their declared order, so the
// SELECT in find_reports, the struct and these indexes have to change together.
std::vector<visitor_report> reports_in(const sql_rows &rows)
{
    std::vector<visitor_report> out;
    for (std::size_t r = 0; r < rows.size(); ++r)
        out.push_back({rows.integer(r, 0), rows.integer(r, 1), rows.integer(r, 2), rows.text(r, 3),
                       rows.text(r, 4), rows.text(r, 5), rows.integer(r, 6), rows.text(r, 7)});
    return out;
}

} // namespace

// Marks the run, drops its ranked figures, closes its open reports and records the action, all or
// none. False when no run has this id or it is withdrawn already; then nothing is changed or
// recorded.
bool result_store::withdraw_run(std::int64_t id, const std::string &reason, const std::string &who)
{
    lease db(*this);
    const operator_action a = action_on(id, "withdraw", reason, who);
    // Declared outside the transaction's block because the suite, processor and clock it returns
    // are needed after the commit.
    sql_rows run;
    {
        transaction t(*db);
        // The row lock first: a verdict being written on the run is ordered before or after.
        run = db->query("UPDATE results SET withdrawn_ms = ?, withdrawn_reason = ? WHERE id = ? "
                        "AND withdrawn_ms IS NULL RETURNING workload_suite, cpu, clock_mhz",
                        {a.at_ms, reason, id});
        if (run.empty())
            return false;
        // The ranked branch of list_results joins figures without looking at withdrawn_ms, so rows
        // left here would keep the run in the ranked lists.
        db->query("DELETE FROM figures WHERE result_id = ?", {id});
        db->query("UPDATE reports SET closed_ms = ?, outcome = 'withdrawn' WHERE result_id = ? "
                  "AND closed_ms IS NULL",
                  {a.at_ms, id});
        record(*db, a);
        t.commit();
    }
    // After the block has ended the transaction, so that the run's row lock is not held while the
    // summary and the figure points are brought up to date.
    summarise(*db, run.text(0, 0), run.text(0, 1), {-1, static_cast<int>(run.integer(0, 2))}, true);
    refresh_figure_points(true);
    return true;
}

// Undoes withdraw_run, save that the reports it closed stay closed. The UPDATE matches a withdrawn
// run alone, so false means an unknown id or a run that is not withdrawn.
bool result_store::restore_run(std::int64_t id, const std::string &reason, const std::string &who)
{
    lease db(*this);
    std::optional<result_row> run;
    {
        transaction t(*db);
        const sql_rows rows = db->query(
            "UPDATE results SET withdrawn_ms = NULL, withdrawn_reason = '' WHERE id = ? AND "
            "withdrawn_ms IS NOT NULL RETURNING id",
            {id});
        if (rows.empty())
            return false;
        // Read after the UPDATE and in its transaction, so that the state and the outlier factor
        // that decide the ranking below are those of the row just changed.
        const sql_rows found =
            db->query("SELECT " + result_select_list() + " FROM results r WHERE r.id = ?", {id});
        run = decode_result(found, 0);
        // Ranked again as its verdict stands; a verification under way replaces them.
        db->query("DELETE FROM figures WHERE result_id = ?", {id});
        // The same rule as counted_in_medians: a run that is not verified, or whose outlier factor
        // is, say, 2.5, comes back without ranked figures.
        if (run->state == verify_state::verified && run->outlier_factor == 0.0)
            rank_figures(*db, id, run->fields);
        record(*db, action_on(id, "restore", reason, who));
        t.commit();
    }
    summarise(*db, run->fields.workload_suite, run->fields.cpu, {-1, run->clock_mhz}, true);
    refresh_figure_points(true);
    return true;
}

// Returns how many runs were queued. An id above 0 narrows the choice to that run and a state to
// the runs in it; given both, the run must meet both, and given neither, every run that the fixed
// conditions admit is queued.
std::int64_t result_store::reverify_runs(std::int64_t id, std::optional<verify_state> state,
                                         const std::string &reason, const std::string &who)
{
    // A page of documents at a time, each page in a transaction of its own, so that no lock is
    // held for long.
    constexpr std::int64_t at_once = 100;
    // Passed over: runs still pending, runs with no document to verify, and runs that have a job
    // already, so that asking twice does not queue them twice. Asking for the pending state
    // therefore finds nothing.
    std::string where = "state <> 'pending' AND LENGTH(document) > 0 AND NOT EXISTS (SELECT 1 "
                        "FROM verification_jobs j WHERE j.result_id = results.id)";
    std::vector<sql_value> params;
    if (id > 0) {
        where += " AND id = ?";
        params.emplace_back(id);
    }
    if (state) {
        where += " AND state = ?";
        params.emplace_back(std::string(verify_state_name(*state)));
    }
    lease db(*this);
    std::int64_t queued = 0;
    // Each page starts past the last id read, not at an offset, so runs that drop out of the
    // conditions meanwhile shift nothing. 250 runs take pages of 100, 100 and 50; 200 take 100,
    // 100 and an empty one that ends the loop.
    for (std::int64_t after = 0;;) {
        std::vector<sql_value> page = params;
        // The values of the last two placeholders, in the order of the SQL: the id to start after,
        // then the LIMIT.
        page.insert(page.end(), {after, at_once});
        transaction t(*db);
        const sql_rows rows = db->query("SELECT id, document FROM results WHERE " + where +
                                            " AND id > ? ORDER BY id LIMIT ?",
                                        page);
        std::vector<queue_entry> runs;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            after = rows.integer(r, 0);
            submission fields{};
            // A document that no longer reads is queued all the same: its verdict says so.
            const double cost = read_submission(rows.text(r, 1), &fields).status == 0
                                    ? verification_cost(fields)
                                    : 0.0;
            runs.push_back({after, operator_client, cost, now_milliseconds()});
        }
        ::enqueue(*db, runs);
        queued += static_cast<std::int64_t>(runs.size());
        // A short page is the last. The action is recorded once, in that page's transaction, with
        // the total over all pages, such as "every decided run (250)" when neither id nor state
        // was given; if nothing was queued, nothing is recorded.
        if (static_cast<std::int64_t>(rows.size()) < at_once) {
            if (queued > 0)
                record(*db, {0, now_milliseconds(), who, "reverify",
                             id > 0 ? "run " + std::to_string(id)
                                    : std::string("every ") +
                                          (state ? verify_state_name(*state) : "decided") +
                                          " run (" + std::to_string(queued) + ")",
                             reason});
            t.commit();
            return queued;
        }
        t.commit();
    }
}

// Looks for a job of the run, the same test by which reverify_runs passes over a run.
bool result_store::queued_for_verification(std::int64_t id)
{
    lease db(*this);
    return !db->query("SELECT 1 FROM verification_jobs WHERE result_id = ?", {id}).empty();
}

// A network has one row: blocking it again replaces the start, end and reason instead of adding a
// second block. The record bears the block's own start as its time.
void result_store::block_client(const client_block &b, const std::string &who)
{
    lease db(*this);
    transaction t(*db);
    // An end of 0 or less is stored as NULL, which client_blocks treats as a block without end.
    db->query("INSERT INTO blocked_clients (network, since_ms, until_ms, reason) VALUES "
              "(?, ?, ?, ?) ON CONFLICT (network) DO UPDATE SET since_ms = excluded.since_ms, "
              "until_ms = excluded.until_ms, reason = excluded.reason",
              {b.network, b.since_ms, b.until_ms > 0 ? sql_value(b.until_ms) : sql_value(nullptr),
               b.reason});
    record(*db, {0, b.since_ms, who, "block", b.network, b.reason});
    t.commit();
}

bool result_store::unblock_client(const std::string &network, const std::string &reason,
                                  const std::string &who)
{
    lease db(*this);
    transaction t(*db);
    if (db->query("DELETE FROM blocked_clients WHERE network = ? RETURNING network", {network})
            .empty())
        return false;
    record(*db, {0, now_milliseconds(), who, "unblock", network, reason});
    t.commit();
    return true;
}

// For a time above 0, the blocks in force then: a block that ends at 5000 is listed for 4999 but
// not for 5000. For 0 or less, the ended blocks are listed too.
std::vector<client_block> result_store::client_blocks(std::int64_t now_ms)
{
    lease db(*this);
    const sql_rows rows =
        now_ms > 0 ? db->query("SELECT network, since_ms, until_ms, reason FROM blocked_clients "
                               "WHERE until_ms IS NULL OR until_ms > ? ORDER BY network",
                               {now_ms})
                   : db->query("SELECT network, since_ms, until_ms, reason FROM blocked_clients "
                               "ORDER BY network");
    std::vector<client_block> out;
    for (std::size_t r = 0; r < rows.size(); ++r)
        out.push_back({rows.text(r, 0), rows.integer(r, 1), rows.integer(r, 2), rows.text(r, 3)});
    return out;
}

// The order of the checks decides the answer: a visitor who repeats a report while
// open_reports_max are open is told that it is full, not that it is repeated. The early returns
// come before anything is written.
report_outcome result_store::add_report(const visitor_report &report)
{
    lease db(*this);
    transaction t(*db);
    if (db->query("SELECT 1 FROM results WHERE id = ?", {report.result_id}).empty())
        return report_outcome::no_such_run;
    if (db->query("SELECT COUNT(*) FROM reports WHERE closed_ms IS NULL").integer(0, 0) >=
        open_reports_max)
        return report_outcome::full;
    // On a conflict the INSERT returns no row, which tells a repeated report from a new one
    // without a query beforehand.
    const bool kept =
        !db->query("INSERT INTO reports (result_id, received_ms, client_hash, reason, note) "
                   "VALUES (?, ?, ?, ?, ?) ON CONFLICT DO NOTHING RETURNING id",
                   {report.result_id, report.received_ms, sql_bytes{report.client_hash},
                    report.reason, report.note})
             .empty();
    t.commit();
    return kept ? report_outcome::kept : report_outcome::repeated;
}

// A result_id of 0 or less means the reports of every run. The condition 1 = 1 lets each filter be
// appended with AND, whether or not another came before it.
std::vector<visitor_report> result_store::find_reports(std::int64_t result_id, bool open_only)
{
    std::string sql = "SELECT id, result_id, received_ms, client_hash, reason, note, closed_ms, "
                      "outcome FROM reports WHERE 1 = 1";
    std::vector<sql_value> params;
    if (result_id > 0) {
        sql += " AND result_id = ?";
        params.emplace_back(result_id);
    }
    if (open_only)
        sql += " AND closed_ms IS NULL";
    lease db(*this);
    return reports_in(db->query(sql + " ORDER BY id", params));
}

// Returns how many reports it closed, all in one transaction and at one time. Unknown ids, reports
// closed already and repeats in the list are passed over: 7, 7 and 9, with 9 closed before, give 1
// and a single record.
std::int64_t result_store::dismiss_reports(const std::vector<std::int64_t> &ids,
                                           const std::string &reason, const std::string &who)
{
    lease db(*this);
    transaction t(*db);
    std::int64_t closed = 0;
    const std::int64_t now = now_milliseconds();
    for (std::int64_t id : ids)
        if (!db->query("UPDATE reports SET closed_ms = ?, outcome = 'dismissed' WHERE id = ? AND "
                       "closed_ms IS NULL RETURNING id",
                       {now, id})
                 .empty()) {
            record(*db, {0, now, who, "dismiss", "report " + std::to_string(id), reason});
            ++closed;
        }
    t.commit();
    return closed;
}

// For an action with no change of its own to make here. A single INSERT is atomic by itself, so no
// transaction is opened.
void result_store::record_action(const operator_action &action)
{
    lease db(*this);
    record(*db, action);
}

// Newest first. An empty subject means the actions on anything; otherwise the whole text has to
// match, so "run 4" does not bring up "run 42".
std::vector<operator_action> result_store::find_actions(const std::string &subject, int limit)
{
    lease db(*this);
    // In the order of operator_action's fields, which the loop below fills by position.
    const std::string columns = "SELECT id, at_ms, operator, action, subject, reason FROM "
                                "operator_actions";
    const sql_rows rows =
        subject.empty() ? db->query(columns + " ORDER BY id DESC LIMIT ?", {std::int64_t{limit}})
                        : db->query(columns + " WHERE subject = ? ORDER BY id DESC LIMIT ?",
                                    {subject, std::int64_t{limit}});
    std::vector<operator_action> out;
    for (std::size_t r = 0; r < rows.size(); ++r)
        out.push_back({rows.integer(r, 0), rows.integer(r, 1), rows.text(r, 2), rows.text(r, 3),
                       rows.text(r, 4), rows.text(r, 5)});
    return out;
}
