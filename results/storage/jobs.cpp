// The verification queue: jobs taken by the workers of every instance, and what a verdict writes
// when one is finished.
#include "results/storage/store.h"

#include "results/storage/queue.h"
#include "results/storage/store_sql.h"
#include "results/view/machine.h"

void rank_figures(sql_connection &db, std::int64_t result_id, const submission &fields)
{
    // An emulator's figures are the host's, not the processor's it names.
    if (names_emulator(fields.model, fields.cpu))
        return;
    std::string sql = "INSERT INTO figures (result_id, test_set, row_index, thread_mode, "
                      "workload_suite, cpu, clock_mhz, value) VALUES ";
    std::vector<sql_value> values;
    for (int i = 0; i < figure_count; ++i) {
        sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?)";
        values.emplace_back(result_id);
        for (sql_value &v : figure_key_values(figure_at(i)))
            values.push_back(std::move(v));
        values.insert(values.end(), {fields.workload_suite, fields.cpu, clock_of(fields),
                                     fields.results[i].display_metric});
    }
    db.query(sql, values);
}

queue_totals result_store::queued()
{
    lease db(*this);
    return queued_now(*db, {}).total;
}

std::unique_ptr<sql_listener> result_store::job_listener()
{
    return postgres_ ? listen_postgres(location_, job_channel) : nullptr;
}

result_store::worker_slot &result_store::worker(int number)
{
    std::lock_guard lock(workers_mutex_);
    const auto n = static_cast<std::size_t>(number);
    if (workers_.size() <= n)
        workers_.resize(n + 1);
    worker_slot &slot = workers_[n];
    if (!slot.db)
        slot.db = open_connection(location_);
    return slot;
}

std::optional<verification_job> result_store::take_job(int number)
{
    worker_slot &w = worker(number);
    static const std::string oldest = "SELECT j.result_id, r.document, j.cost, r.state "
                                      "FROM verification_jobs j JOIN results r ON r.id = "
                                      "j.result_id ORDER BY j.finish, j.result_id";
    if (postgres_) {
        // The transaction holds the row lock until the job is finished or returned.
        auto held = std::make_unique<transaction>(*w.db);
        const sql_rows rows = w.db->query(oldest + " LIMIT 1 FOR UPDATE OF j SKIP LOCKED");
        if (rows.empty())
            return std::nullopt;
        w.job_lock = std::move(held);
        return verification_job{.result_id = rows.integer(0, 0),
                                .document = rows.text(0, 1),
                                .again = rows.text(0, 3) != "pending",
                                .cost = rows.real(0, 2)};
    }
    std::lock_guard lock(workers_mutex_);
    const sql_rows rows =
        w.db->query(oldest + " LIMIT ?", {static_cast<std::int64_t>(claimed_.size() + 1)});
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::int64_t id = rows.integer(r, 0);
        if (claimed_.insert(id).second)
            return verification_job{.result_id = id,
                                    .document = rows.text(r, 1),
                                    .again = rows.text(r, 3) != "pending",
                                    .cost = rows.real(r, 2)};
    }
    return std::nullopt;
}

std::optional<double> result_store::finish_job(int number, const verification_job &job,
                                               const verdict &v, const submission &fields,
                                               std::int64_t now_ms, const outlier_rule &outliers)
{
    worker_slot &w = worker(number);
    sql_connection &db = *w.db;
    // PostgreSQL: the job's own transaction carries the verdict, so the lock and the job end
    // together, and a savepoint keeps the lock while a write that failed waits to be tried
    // again; SQLite: a transaction of its own, the claim kept in memory.
    struct undo_on_failure {
        worker_slot &w;
        bool postgres;
        int exceptions = std::uncaught_exceptions();
        ~undo_on_failure()
        {
            if (!postgres || std::uncaught_exceptions() == exceptions || !w.job_lock)
                return;
            try {
                w.db->run_script("ROLLBACK TO SAVEPOINT verdict");
            } catch (const std::exception &) {
                w.job_lock.reset(); // the transaction is gone, and the lock with it
            }
        }
    } undo{w, postgres_};
    std::unique_ptr<transaction> own;
    if (postgres_) {
        if (!w.job_lock) {
            // The lock went with a lost connection: the job is this worker's again only if no
            // other worker has taken it since.
            auto held = std::make_unique<transaction>(db);
            if (db.query("SELECT result_id FROM verification_jobs WHERE result_id = ? "
                         "FOR UPDATE SKIP LOCKED",
                         {job.result_id})
                    .empty())
                return std::nullopt;
            w.job_lock = std::move(held);
        }
        db.run_script("SAVEPOINT verdict");
    } else {
        own = std::make_unique<transaction>(db);
    }
    transaction &t = postgres_ ? *w.job_lock : *own;
    // A run verified again drops its former means (so that it is not its own peer) and its
    // ranked figures; the row lock taken here orders this against a withdrawal.
    const sql_rows withdrawn =
        db.query("UPDATE results SET state = ?, simd_kernel = ?, verdict_row = ?, "
                 "verdict_reason = ?, verified_ms = ?, verify_cpu_ms = ?, mean_all = 0, "
                 "mean_raw_multicore = 0, mean_raw_singlecore = 0, mean_real_multicore = 0, "
                 "mean_real_singlecore = 0, outlier_factor = 0 WHERE id = ? "
                 "RETURNING withdrawn_ms",
                 {std::string(verify_state_name(v.state)), v.kernel, v.row, v.reason, now_ms,
                  static_cast<std::int64_t>(v.cpu_seconds * 1000.0), job.result_id});
    if (job.again)
        db.query("DELETE FROM figures WHERE result_id = ?", {job.result_id});
    double factor = 0.0;
    if (v.state == verify_state::verified) {
        const run_means means = means_of(fields);
        factor = outlier_factor(db, fields, means.all, outliers);
        db.query("UPDATE results SET mean_all = ?, mean_raw_multicore = ?, "
                 "mean_raw_singlecore = ?, mean_real_multicore = ?, mean_real_singlecore = ?, "
                 "outlier_factor = ? WHERE id = ?",
                 {means.all, means.of[0][0], means.of[0][1], means.of[1][0], means.of[1][1], factor,
                  job.result_id});
        if (factor == 0.0 && (withdrawn.empty() || withdrawn.is_null(0, 0)))
            rank_figures(db, job.result_id, fields);
    }
    advance_queue_clock(db, job.result_id);
    db.query("DELETE FROM verification_jobs WHERE result_id = ?", {job.result_id});
    t.commit();
    return_job(number, job);
    return factor;
}

void result_store::return_job(int number, const verification_job &job) noexcept
{
    std::lock_guard lock(workers_mutex_);
    if (postgres_) {
        // Ending the transaction (a rollback when it did not commit) releases the row lock.
        if (static_cast<std::size_t>(number) < workers_.size())
            workers_[static_cast<std::size_t>(number)].job_lock.reset();
        return;
    }
    claimed_.erase(job.result_id);
}
