/*
 * Keeps benchmark results in a PostgreSQL or SQLite database, from arrival through verification to
 * listing. Opening the store brings the schema up to date before other calls run. insert_results
 * stores a batch and queues a job for each new document; a worker then calls take_job and hands
 * the verdict to finish_job, which writes the ranked figures of a verified result and deletes the
 * job. Ordinary calls share a pool of idle connections under pool_mutex_, while each worker number
 * keeps a connection of its own, since on PostgreSQL a job's transaction stays open between those
 * two calls.
 */
#include "results/store.h"

#include <chrono>
#include <map>

#include <openssl/rand.h>

#include "results/columns.h"
#include "results/digest.h"
#include "results/machine.h"
#include "results/store_sql.h"
#include "results/text.h"

namespace {

std::string random_bytes(std::size_t n)
{
    std::string bytes(n, '\0');
    // RAND_bytes returns 1 on success; any other answer leaves the buffer unfit for a key, so it
    // ends in an exception.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), static_cast<int>(n)) != 1)
        throw database_error("the system's random source failed");
    return bytes;
}

} // namespace

// The alias carries its own dot, as in "f.", because it is pasted directly before each column
// name. The four placeholders stand in the order in which figure_match_values lists its values;
// change one and the other must follow.
std::string figure_columns_match(const char *alias)
{
    const std::string a = alias;
    return a + "workload_suite = ? AND " + a + "test_set = ? AND " + a + "row_index = ? AND " + a +
           "thread_mode = ?";
}

// Set, row, mode: figure_key_in reads three columns in this order and the INSERT in finish_job
// names them so. The enums are stored as their integer values, so renumbering an enumerator would
// change the meaning of rows already stored.
std::vector<sql_value> figure_key_values(figure_key key)
{
    return {std::int64_t{static_cast<int>(key.set)}, std::int64_t{key.row},
            std::int64_t{static_cast<int>(key.mode)}};
}

std::vector<sql_value> figure_match_values(const std::string &workload_suite, figure_key key)
{
    std::vector<sql_value> values = {workload_suite};
    for (sql_value &v : figure_key_values(key))
        values.push_back(std::move(v));
    return values;
}

figure_key figure_key_in(const sql_rows &rows, std::size_t r, std::size_t c)
{
    return {static_cast<test_set>(rows.integer(r, c)), static_cast<int>(rows.integer(r, c + 1)),
            static_cast<thread_mode>(rows.integer(r, c + 2))};
}

std::string processor_text_match(const char *alias)
{
    return std::string("LOWER(") + alias + "cpu) LIKE ? ESCAPE '!'";
}

// Builds the pattern for processor_text_match, which lowers the column, so the text is lowered
// here too. LIKE's wildcards, and the escape sign itself, get a '!' before them and match
// literally: "750_G3" becomes "%750!_g3%".
std::string processor_text_pattern(const std::string &text)
{
    std::string pattern = "%";
    for (char c : ascii_lowered(text)) {
        if (c == '%' || c == '_' || c == '!')
            pattern += '!';
        pattern += c;
    }
    return pattern + "%";
}

std::int64_t clock_of(const submission &fields)
{
    return clock_mhz(fields.model, fields.cpu);
}

// One number for a pair of suite and processor, the same in every process. The zero byte keeps the
// parts apart: without it "a" with "bc" and "ab" with "c" would hash alike. The cast may give a
// negative number, and two different pairs can still collide.
std::int64_t summary_lock(const std::string &workload_suite, const std::string &cpu)
{
    return static_cast<std::int64_t>(fnv1a_64(workload_suite + '\0' + cpu));
}

std::int64_t now_milliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Migrates before the object is usable, so a failure here throws and no store exists. The
// connection that did the work becomes the first idle one in the pool.
result_store::result_store(const std::string &location)
    : location_(location), postgres_(is_postgres_location(location))
{
    std::unique_ptr<sql_connection> db = open_connection(location_);
    migrate(*db);
    give_back(std::move(db));
}

result_store::~result_store() = default;

std::unique_ptr<sql_connection> result_store::borrow()
{
    {
        std::lock_guard lock(pool_mutex_);
        if (!idle_.empty()) {
            std::unique_ptr<sql_connection> db = std::move(idle_.back());
            idle_.pop_back();
            return db;
        }
    }
    // Opened after the mutex is released, so a slow connect doesn't hold up threads that could
    // take or return an idle connection.
    return open_connection(location_);
}

void result_store::give_back(std::unique_ptr<sql_connection> connection)
{
    std::lock_guard lock(pool_mutex_);
    idle_.push_back(std::move(connection));
}

// Runs the missing steps in one transaction: if any of them throws, the schema stays at the
// version it had. The steps must be listed in ascending version, since the last one is taken as
// the newest and a step at or below the version reached is skipped.
void result_store::migrate(sql_connection &db)
{
    const std::vector<migration> &steps = postgres_ ? postgres_migrations : sqlite_migrations;
    transaction t(db);
    if (postgres_)
        db.query("SELECT pg_advisory_xact_lock(?)", {schema_lock});
    db.run_script("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
                  "name TEXT NOT NULL, applied_ms BIGINT NOT NULL)");
    // MAX over an empty table is NULL, which COALESCE turns into 0, the version of a fresh
    // database.
    const sql_rows rows = db.query("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    int version = static_cast<int>(rows.integer(0, 0));
    const int newest = steps.empty() ? 0 : steps.back().version;
    if (version > newest)
        throw database_error("the database has schema version " + std::to_string(version) +
                             ", newer than this service's " + std::to_string(newest));
    // The loop moves version on, so the starting point is kept to tell an upgraded database from a
    // fresh one. From 1 to 2 the stored results need their added fields filled in; from 0 there
    // are no results yet.
    const int before = version;
    for (const migration &m : steps) {
        if (m.version <= version)
            continue;
        db.run_script(m.sql);
        db.query("INSERT INTO schema_migrations (version, name, applied_ms) VALUES (?, ?, ?)",
                 {std::int64_t{m.version}, std::string(m.name), now_milliseconds()});
        version = m.version;
    }
    // What version 2 adds is read from the texts by this service's own code.
    if (before >= 1 && before < 2 && version >= 2) {
        backfill_machine_fields(db);
        rebuild_aggregates(db);
    }
    t.commit();
    schema_version_ = version;
}

// Gives one outcome per entry, in the order of the batch, with the id and whether the document was
// already kept. For documents A, B, A with B stored earlier, the first A is new, B is kept, and
// the second A is kept with the first one's id. Results and their jobs commit together, so a new
// result can't be left without a job.
std::vector<insert_outcome> result_store::insert_results(const std::vector<new_result> &batch)
{
    // One statement for the whole batch (a round trip, not one per result); a document kept
    // before conflicts on its hash and is looked up instead.
    if (batch.empty())
        return {};
    std::string insert = result_insert_head();
    std::vector<sql_value> params;
    for (const new_result &n : batch) {
        insert += (&n == &batch.front() ? "" : ", ") + result_insert_placeholders();
        append_insert_values(n, params);
    }
    insert += " ON CONFLICT (document_hash) DO NOTHING RETURNING id, document_hash";

    lease db(*this);
    std::vector<insert_outcome> outcomes;
    transaction t(*db);
    const sql_rows added = db->query(insert, params);
    // RETURNING lists just the rows added and promises no order, so ids are matched to the batch
    // by hash.
    std::map<std::string, std::int64_t> new_ids;
    for (std::size_t r = 0; r < added.size(); ++r)
        new_ids.emplace(added.text(r, 1), added.integer(r, 0));
    std::string queue = "INSERT INTO verification_jobs (result_id, queued_ms) VALUES ";
    std::vector<sql_value> jobs;
    for (const new_result &n : batch) {
        const auto it = new_ids.find(n.document_hash);
        if (it != new_ids.end()) {
            // The first of equal documents in the batch is the new one.
            queue += jobs.empty() ? "(?, ?)" : ", (?, ?)";
            jobs.insert(jobs.end(), {it->second, n.received_ms});
            outcomes.push_back({it->second, false});
            // With the entry gone, a later equal document in the batch takes the lookup below,
            // which sees the row this transaction added, and no second job is queued.
            new_ids.erase(it);
            continue;
        }
        const sql_rows kept = db->query("SELECT id FROM results WHERE document_hash = ?",
                                        {sql_bytes{n.document_hash}});
        outcomes.push_back({kept.integer(0, 0), true});
    }
    if (!jobs.empty())
        db->query(queue, jobs);
    t.commit();
    return outcomes;
}

std::optional<result_row> result_store::find_result(std::int64_t id)
{
    lease db(*this);
    // The flag has to be the same for the select list and for decode_result, or the columns read
    // would not be those selected.
    const sql_rows rows =
        db->query("SELECT " + result_select_list(true) + " FROM results r WHERE r.id = ?", {id});
    if (rows.empty())
        return std::nullopt;
    return decode_result(rows, 0, true);
}

// Returns rows in the order of the ids asked for, which IN does not ensure. Ids with no result are
// left out, so the answer can be shorter than the request.
std::vector<result_row> result_store::find_results(const std::vector<std::int64_t> &ids)
{
    if (ids.empty())
        return {};
    std::string sql = "SELECT " + result_select_list() + " FROM results r WHERE r.id IN (";
    std::vector<sql_value> params;
    for (std::int64_t id : ids) {
        sql += params.empty() ? "?" : ", ?";
        params.emplace_back(id);
    }
    lease db(*this);
    const sql_rows rows = db->query(sql + ")", params);
    std::map<std::int64_t, result_row> found;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        result_row row = decode_result(rows, r);
        found.emplace(row.id, std::move(row));
    }
    std::vector<result_row> out;
    for (std::int64_t id : ids)
        if (const auto it = found.find(id); it != found.end())
            out.push_back(it->second);
    return out;
}

std::optional<result_row> result_store::find_claimed(const std::string &claim_hash)
{
    lease db(*this);
    const sql_rows rows =
        db->query("SELECT " + result_select_list() + " FROM results r WHERE r.claim_hash = ?",
                  {sql_bytes{claim_hash}});
    if (rows.empty())
        return std::nullopt;
    return decode_result(rows, 0);
}

bool result_store::edit_claim(const std::string &claim_hash, const std::string &display_name,
                              const std::string &note, std::int64_t now_ms)
{
    lease db(*this);
    // RETURNING tells the two engines' ways of counting changed rows apart.
    return !db->query("UPDATE results SET display_name = ?, note = ?, claim_edited_ms = ? "
                      "WHERE claim_hash = ? RETURNING id",
                      {display_name, note, now_ms, sql_bytes{claim_hash}})
                .empty();
}

// Builds the SQL and its parameters side by side: each "?" added must be matched by a value pushed
// at the same point. A figure order without a figure falls to the second branch and lists newest
// first.
std::vector<result_row> result_store::list_results(const result_query &q)
{
    std::string sql;
    std::vector<sql_value> params;
    const bool by_figure =
        q.order == result_order::figure_ascending || q.order == result_order::figure_descending;
    if (by_figure && q.figure) {
        // Ranked figures exist for verified results only; the index gives their order.
        const bool descending = q.order == result_order::figure_descending;
        sql = "SELECT " + result_select_list() +
              ", f.value FROM figures f JOIN results r ON r.id = f.result_id WHERE " +
              figure_columns_match("f.");
        params = figure_match_values(q.workload_suite, *q.figure);
        if (!q.cpu.empty()) {
            sql += " AND f.cpu = ?";
            params.emplace_back(q.cpu);
        }
        if (q.after) {
            // Pages go on from the last row seen instead of an offset. Equal values are told apart
            // by id: descending after value 2.5 and id 40, the next row may be 2.5 with id 39,
            // then lower values. The ORDER BY must use the same pair in the same direction.
            sql += descending ? " AND (f.value, f.result_id) < (?, ?)"
                              : " AND (f.value, f.result_id) > (?, ?)";
            params.emplace_back(q.after_value);
            params.emplace_back(q.after_id);
        }
        sql += descending ? " ORDER BY f.value DESC, f.result_id DESC"
                          : " ORDER BY f.value, f.result_id";
    } else {
        const bool newest = q.order != result_order::oldest;
        // The constant 0.0 fills the column where the other branch has f.value, so the loop at the
        // end can read sort_value from one place.
        sql = "SELECT " + result_select_list() + ", 0.0 FROM results r WHERE r.workload_suite = ?";
        params = {q.workload_suite};
        if (!q.cpu.empty()) {
            sql += " AND r.cpu = ?";
            params.emplace_back(q.cpu);
        }
        if (!q.family.empty()) {
            sql += " AND r.family = ?";
            params.emplace_back(q.family);
        }
        if (!q.text.empty()) {
            sql += " AND " + processor_text_match("r.");
            params.emplace_back(processor_text_pattern(q.text));
        }
        if (q.state) {
            sql += " AND r.state = ?";
            params.emplace_back(std::string(verify_state_name(*q.state)));
        }
        if (q.after) {
            sql += newest ? " AND r.id < ?" : " AND r.id > ?";
            params.emplace_back(q.after_id);
        }
        sql += newest ? " ORDER BY r.id DESC" : " ORDER BY r.id";
    }
    sql += " LIMIT ?";
    params.emplace_back(std::int64_t{q.limit});

    lease db(*this);
    const sql_rows rows = db->query(sql, params);
    std::vector<result_row> out;
    out.reserve(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        out.push_back(decode_result(rows, r));
        out.back().sort_value = rows.real(r, result_select_count());
    }
    return out;
}

// Counts jobs being verified as well as waiting ones, since a job's row stays until finish_job
// commits its deletion.
std::int64_t result_store::queued_jobs()
{
    lease db(*this);
    return db->query("SELECT COUNT(*) FROM verification_jobs").integer(0, 0);
}

// Numbers count from 0 and the list grows to fit: number 3 makes four slots. The connection is
// opened on first use and stays with the slot, outside the pool.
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

// Hands out the oldest job that no other worker holds, or nothing. A job taken must go back
// through finish_job or return_job with the same number.
std::optional<verification_job> result_store::take_job(int number)
{
    worker_slot &w = worker(number);
    static const std::string oldest = "SELECT j.result_id, r.document FROM verification_jobs j "
                                      "JOIN results r ON r.id = j.result_id ORDER BY j.result_id";
    if (postgres_) {
        // The transaction holds the row lock until the job is finished or returned.
        auto held = std::make_unique<transaction>(*w.db);
        // SKIP LOCKED passes over jobs other workers hold instead of waiting for them, and OF j
        // leaves the joined result row unlocked. With no row found, held ends its transaction on
        // return.
        const sql_rows rows = w.db->query(oldest + " LIMIT 1 FOR UPDATE OF j SKIP LOCKED");
        if (rows.empty())
            return std::nullopt;
        w.job_lock = std::move(held);
        return verification_job{rows.integer(0, 0), rows.text(0, 1)};
    }
    std::lock_guard lock(workers_mutex_);
    const sql_rows rows =
        w.db->query(oldest + " LIMIT ?", {static_cast<std::int64_t>(claimed_.size() + 1)});
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::int64_t id = rows.integer(r, 0);
        if (claimed_.insert(id).second)
            return verification_job{id, rows.text(r, 1)};
    }
    return std::nullopt;
}

void result_store::finish_job(int number, const verification_job &job, const verdict &v,
                              const submission &fields, std::int64_t now_ms)
{
    worker_slot &w = worker(number);
    sql_connection &db = *w.db;
    // Gives the job back on every way out, exceptions included. It is declared before own, so it
    // is destroyed after it: on SQLite the transaction has ended before the claim is dropped, and
    // no other worker can take a job whose deletion is still pending.
    struct hand_back {
        result_store &store;
        int number;
        const verification_job &job;
        ~hand_back() { store.return_job(number, job); }
    } release{*this, number, job};
    // PostgreSQL: the job's own transaction carries the verdict, so the lock and the job end
    // together; SQLite: a transaction of its own.
    std::unique_ptr<transaction> own;
    if (!postgres_)
        own = std::make_unique<transaction>(db);
    // On PostgreSQL this needs the transaction take_job left in the slot, and the statements below
    // run on that same connection.
    transaction &t = postgres_ ? *w.job_lock : *own;
    db.query("UPDATE results SET state = ?, simd_kernel = ?, verdict_row = ?, "
             "verdict_reason = ?, verified_ms = ?, verify_cpu_ms = ? WHERE id = ?",
             {std::string(verify_state_name(v.state)), v.kernel, v.row, v.reason, now_ms,
              static_cast<std::int64_t>(v.cpu_seconds * 1000.0), job.result_id});
    // Any other verdict leaves the result without rows in figures. The values follow the column
    // list of the INSERT: id, the three key parts, suite, processor, clock, value.
    if (v.state == verify_state::verified) {
        const std::int64_t clock = clock_of(fields);
        for (int i = 0; i < figure_count; ++i) {
            std::vector<sql_value> values = {job.result_id};
            const std::vector<sql_value> key = figure_key_values(figure_at(i));
            values.insert(values.end(), key.begin(), key.end());
            values.insert(values.end(), {fields.workload_suite, fields.cpu, clock,
                                         fields.results[i].display_metric});
            db.query("INSERT INTO figures (result_id, test_set, row_index, thread_mode, "
                     "workload_suite, cpu, clock_mhz, value) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     values);
        }
    }
    db.query("DELETE FROM verification_jobs WHERE result_id = ?", {job.result_id});
    t.commit();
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

// Every caller gets the same key: the first insert wins, later ones do nothing on the conflict,
// and the value is read back from the table instead of returning the bytes just drawn.
std::string result_store::client_key()
{
    lease db(*this);
    db->query("INSERT INTO service_keys (name, value) VALUES (?, ?) ON CONFLICT (name) DO NOTHING",
              {std::string("client_address"), sql_bytes{random_bytes(32)}});
    return db
        ->query("SELECT value FROM service_keys WHERE name = ?", {std::string("client_address")})
        .text(0, 0);
}
