#include "results/store.h"

#include <chrono>
#include <cstdio>
#include <map>

#include <openssl/rand.h>

#include "results/machine.h"

namespace {

// Columns of a result row as list and find read them, in the order decode_row expects.
const std::string result_columns =
    "r.id, r.received_ms, r.state, r.simd_kernel, r.verdict_row, r.verdict_reason, "
    "r.verified_ms, r.verify_cpu_ms, r.workload_suite, r.version, r.cpu, r.model, r.cpu_cores, "
    "r.cpu_threads, r.architecture, r.l1_cache_kb, r.l2_cache_kb, r.l3_cache_kb, r.memory_mb, "
    "r.operating_system, r.os_kernel, r.compiler, r.duration_ms, r.sample_seconds, "
    "r.background_cpu_average_percent, r.background_cpu_peak_percent, r.available_memory_mb, "
    "r.process_count, r.figures, r.display_name, r.note, r.claim_edited_ms, r.family, r.clock_mhz";
constexpr std::size_t result_column_count = 34;

verify_state state_from_name(const std::string &name)
{
    for (verify_state s :
         {verify_state::verified, verify_state::rejected, verify_state::unverifiable})
        if (name == verify_state_name(s))
            return s;
    return verify_state::pending;
}

std::string figures_text(const submission &s)
{
    std::string out = "[";
    for (int i = 0; i < figure_count; ++i) {
        char number[32];
        std::snprintf(number, sizeof number, "%.17g", s.results[i].display_metric);
        out += (i == 0 ? "" : ",");
        out += number;
    }
    return out + "]";
}

// The figures column back into the measurements; a malformed column leaves them at 0.
void read_figures(const std::string &text, submission *s)
{
    const char *p = text.c_str();
    if (*p++ != '[')
        return;
    for (int i = 0; i < figure_count; ++i) {
        char *end = nullptr;
        s->results[i].display_metric = std::strtod(p, &end);
        if (end == p || (*end != ',' && *end != ']'))
            return;
        p = end + 1;
    }
}

result_row decode_row(const sql_rows &rows, std::size_t r)
{
    result_row out;
    std::size_t c = 0;
    out.id = rows.integer(r, c++);
    out.received_ms = rows.integer(r, c++);
    out.state = state_from_name(rows.text(r, c++));
    out.simd_kernel = rows.text(r, c++);
    out.verdict_row = rows.text(r, c++);
    out.verdict_reason = rows.text(r, c++);
    out.verified_ms = rows.integer(r, c++);
    out.verify_cpu_seconds = static_cast<double>(rows.integer(r, c++)) / 1000.0;
    submission &f = out.fields;
    f.workload_suite = rows.text(r, c++);
    f.version = rows.text(r, c++);
    f.cpu = rows.text(r, c++);
    f.model = rows.text(r, c++);
    f.cpu_cores = rows.integer(r, c++);
    f.cpu_threads = rows.integer(r, c++);
    f.architecture = rows.text(r, c++);
    f.l1_cache_kb = rows.integer(r, c++);
    f.l2_cache_kb = rows.integer(r, c++);
    f.l3_cache_kb = rows.integer(r, c++);
    f.memory_mb = rows.integer(r, c++);
    f.operating_system = rows.text(r, c++);
    f.kernel = rows.text(r, c++);
    f.compiler = rows.text(r, c++);
    f.duration_ms = static_cast<std::uint64_t>(rows.integer(r, c++));
    f.sample_seconds = rows.integer(r, c++);
    f.background_cpu_average_percent = rows.real(r, c++);
    f.background_cpu_peak_percent = rows.real(r, c++);
    f.available_memory_mb = rows.integer(r, c++);
    f.process_count = rows.integer(r, c++);
    read_figures(rows.text(r, c++), &f);
    out.display_name = rows.text(r, c++);
    out.note = rows.text(r, c++);
    out.claim_edited_ms = rows.integer(r, c++);
    out.family = rows.text(r, c++);
    out.clock_mhz = static_cast<int>(rows.integer(r, c++));
    return out;
}

std::string random_bytes(std::size_t n)
{
    std::string bytes(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), static_cast<int>(n)) != 1)
        throw database_error("the system's random source failed");
    return bytes;
}

} // namespace

std::int64_t now_milliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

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
    return open_connection(location_);
}

void result_store::give_back(std::unique_ptr<sql_connection> connection)
{
    std::lock_guard lock(pool_mutex_);
    idle_.push_back(std::move(connection));
}

void result_store::migrate(sql_connection &db)
{
    const std::vector<migration> &steps = postgres_ ? postgres_migrations : sqlite_migrations;
    db.begin();
    try {
        if (postgres_)
            db.query("SELECT pg_advisory_xact_lock(?)", {std::int64_t{0x6b657374}});
        db.run_script("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
                      "name TEXT NOT NULL, applied_ms BIGINT NOT NULL)");
        const sql_rows rows = db.query("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
        int version = static_cast<int>(rows.integer(0, 0));
        const int newest = steps.empty() ? 0 : steps.back().version;
        if (version > newest)
            throw database_error("the database has schema version " + std::to_string(version) +
                                 ", newer than this service's " + std::to_string(newest));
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
        db.commit();
        schema_version_ = version;
    } catch (...) {
        db.rollback();
        throw;
    }
}

std::vector<insert_outcome> result_store::insert_results(const std::vector<new_result> &batch)
{
    // One statement for the whole batch (a round trip, not one per result); a document kept
    // before conflicts on its hash and is looked up instead.
    static const std::string columns =
        "INSERT INTO results (received_ms, client_hash, claim_hash, document_hash, "
        "workload_suite, version, cpu, model, cpu_cores, cpu_threads, architecture, l1_cache_kb, "
        "l2_cache_kb, l3_cache_kb, memory_mb, operating_system, os_kernel, compiler, duration_ms, "
        "sample_seconds, background_cpu_average_percent, background_cpu_peak_percent, "
        "available_memory_mb, process_count, figures, document, family, clock_mhz) VALUES ";
    static const std::string row = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                   "?, ?, ?, ?, ?, ?, ?, ?)";
    if (batch.empty())
        return {};
    std::string insert = columns;
    std::vector<sql_value> params;
    params.reserve(batch.size() * 28);
    for (const new_result &n : batch) {
        const submission &f = n.fields;
        insert += (&n == &batch.front() ? "" : ", ") + row;
        params.insert(params.end(), {n.received_ms,
                                     sql_bytes{n.client_hash},
                                     sql_bytes{n.claim_hash},
                                     sql_bytes{n.document_hash},
                                     f.workload_suite,
                                     f.version,
                                     f.cpu,
                                     f.model,
                                     f.cpu_cores,
                                     f.cpu_threads,
                                     f.architecture,
                                     f.l1_cache_kb,
                                     f.l2_cache_kb,
                                     f.l3_cache_kb,
                                     f.memory_mb,
                                     f.operating_system,
                                     f.kernel,
                                     f.compiler,
                                     static_cast<std::int64_t>(f.duration_ms),
                                     f.sample_seconds,
                                     f.background_cpu_average_percent,
                                     f.background_cpu_peak_percent,
                                     f.available_memory_mb,
                                     f.process_count,
                                     figures_text(f),
                                     sql_bytes{n.document},
                                     processor_family(f.cpu),
                                     std::int64_t{clock_mhz(f.model, f.cpu)}});
    }
    insert += " ON CONFLICT (document_hash) DO NOTHING RETURNING id, document_hash";

    lease db(*this);
    std::vector<insert_outcome> outcomes;
    db->begin();
    try {
        const sql_rows added = db->query(insert, params);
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
                new_ids.erase(it);
                continue;
            }
            const sql_rows kept = db->query("SELECT id FROM results WHERE document_hash = ?",
                                            {sql_bytes{n.document_hash}});
            outcomes.push_back({kept.integer(0, 0), true});
        }
        if (!jobs.empty())
            db->query(queue, jobs);
        db->commit();
    } catch (...) {
        db->rollback();
        throw;
    }
    db.ok = true;
    return outcomes;
}

std::optional<result_row> result_store::find_result(std::int64_t id)
{
    lease db(*this);
    const sql_rows rows =
        db->query("SELECT " + result_columns + ", r.document FROM results r WHERE r.id = ?", {id});
    db.ok = true;
    if (rows.empty())
        return std::nullopt;
    result_row row = decode_row(rows, 0);
    row.document = rows.text(0, result_column_count);
    return row;
}

std::vector<result_row> result_store::find_results(const std::vector<std::int64_t> &ids)
{
    if (ids.empty())
        return {};
    std::string sql = "SELECT " + result_columns + " FROM results r WHERE r.id IN (";
    std::vector<sql_value> params;
    for (std::int64_t id : ids) {
        sql += params.empty() ? "?" : ", ?";
        params.emplace_back(id);
    }
    lease db(*this);
    const sql_rows rows = db->query(sql + ")", params);
    db.ok = true;
    std::map<std::int64_t, result_row> found;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        result_row row = decode_row(rows, r);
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
        db->query("SELECT " + result_columns + " FROM results r WHERE r.claim_hash = ?",
                  {sql_bytes{claim_hash}});
    db.ok = true;
    if (rows.empty())
        return std::nullopt;
    return decode_row(rows, 0);
}

bool result_store::edit_claim(const std::string &claim_hash, const std::string &display_name,
                              const std::string &note, std::int64_t now_ms)
{
    lease db(*this);
    // RETURNING tells the two engines' ways of counting changed rows apart.
    const sql_rows rows = db->query("UPDATE results SET display_name = ?, note = ?, "
                                    "claim_edited_ms = ? WHERE claim_hash = ? RETURNING id",
                                    {display_name, note, now_ms, sql_bytes{claim_hash}});
    db.ok = true;
    return !rows.empty();
}

std::vector<result_row> result_store::list_results(const result_query &q)
{
    std::string sql;
    std::vector<sql_value> params;
    const bool by_figure =
        q.order == result_order::figure_ascending || q.order == result_order::figure_descending;
    if (by_figure) {
        // Ranked figures exist for verified results only; the index gives their order.
        const int set = q.figure / (test_count * thread_mode_count);
        const int row = (q.figure / thread_mode_count) % test_count;
        const int mode = q.figure % thread_mode_count;
        const bool descending = q.order == result_order::figure_descending;
        sql = "SELECT " + result_columns +
              ", f.value FROM figures f JOIN results r ON r.id = f.result_id "
              "WHERE f.workload_suite = ? AND f.test_set = ? AND f.thread_mode = ? "
              "AND f.row_index = ?";
        params = {q.workload_suite, std::int64_t{set}, std::int64_t{mode}, std::int64_t{row}};
        if (!q.cpu.empty()) {
            sql += " AND f.cpu = ?";
            params.emplace_back(q.cpu);
        }
        if (q.after) {
            sql += descending ? " AND (f.value, f.result_id) < (?, ?)"
                              : " AND (f.value, f.result_id) > (?, ?)";
            params.emplace_back(q.after_value);
            params.emplace_back(q.after_id);
        }
        sql += descending ? " ORDER BY f.value DESC, f.result_id DESC"
                          : " ORDER BY f.value, f.result_id";
    } else {
        const bool newest = q.order == result_order::newest;
        sql = "SELECT " + result_columns + ", 0.0 FROM results r WHERE r.workload_suite = ?";
        params = {q.workload_suite};
        if (!q.cpu.empty()) {
            sql += " AND r.cpu = ?";
            params.emplace_back(q.cpu);
        }
        if (!q.family.empty()) {
            sql += " AND r.family = ?";
            params.emplace_back(q.family);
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
    db.ok = true;
    std::vector<result_row> out;
    out.reserve(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        out.push_back(decode_row(rows, r));
        out.back().sort_value = rows.real(r, result_column_count);
    }
    return out;
}

std::int64_t result_store::queued_jobs()
{
    lease db(*this);
    const sql_rows rows = db->query("SELECT COUNT(*) FROM verification_jobs");
    db.ok = true;
    return rows.integer(0, 0);
}

sql_connection &result_store::worker_connection(int worker)
{
    std::lock_guard lock(workers_mutex_);
    if (workers_.size() <= static_cast<std::size_t>(worker))
        workers_.resize(static_cast<std::size_t>(worker) + 1);
    std::unique_ptr<sql_connection> &slot = workers_[static_cast<std::size_t>(worker)];
    if (!slot)
        slot = open_connection(location_);
    return *slot;
}

std::optional<verification_job> result_store::take_job(int worker)
{
    sql_connection &db = worker_connection(worker);
    if (postgres_) {
        db.begin();
        try {
            const sql_rows rows =
                db.query("SELECT j.result_id, r.document FROM verification_jobs j "
                         "JOIN results r ON r.id = j.result_id ORDER BY j.result_id LIMIT 1 "
                         "FOR UPDATE OF j SKIP LOCKED");
            if (rows.empty()) {
                db.rollback();
                return std::nullopt;
            }
            return verification_job{rows.integer(0, 0), rows.text(0, 1)};
        } catch (...) {
            db.rollback();
            throw;
        }
    }
    std::lock_guard lock(workers_mutex_);
    const sql_rows rows =
        db.query("SELECT j.result_id, r.document FROM verification_jobs j "
                 "JOIN results r ON r.id = j.result_id ORDER BY j.result_id LIMIT ?",
                 {static_cast<std::int64_t>(claimed_.size() + 1)});
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::int64_t id = rows.integer(r, 0);
        if (claimed_.insert(id).second)
            return verification_job{id, rows.text(r, 1)};
    }
    return std::nullopt;
}

void result_store::finish_job(int worker, const verification_job &job, const verdict &v,
                              const submission &fields, std::int64_t now_ms)
{
    sql_connection &db = worker_connection(worker);
    const int clock = clock_mhz(fields.model, fields.cpu);
    try {
        if (!postgres_)
            db.begin();
        db.query("UPDATE results SET state = ?, simd_kernel = ?, verdict_row = ?, "
                 "verdict_reason = ?, verified_ms = ?, verify_cpu_ms = ? WHERE id = ?",
                 {std::string(verify_state_name(v.state)), v.kernel, v.row, v.reason, now_ms,
                  static_cast<std::int64_t>(v.cpu_seconds * 1000.0), job.result_id});
        if (v.state == verify_state::verified)
            for (int i = 0; i < figure_count; ++i)
                db.query("INSERT INTO figures (result_id, test_set, thread_mode, row_index, "
                         "workload_suite, cpu, clock_mhz, value) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                         {job.result_id, std::int64_t{i / (test_count * thread_mode_count)},
                          std::int64_t{i % thread_mode_count},
                          std::int64_t{(i / thread_mode_count) % test_count}, fields.workload_suite,
                          fields.cpu, std::int64_t{clock}, fields.results[i].display_metric});
        db.query("DELETE FROM verification_jobs WHERE result_id = ?", {job.result_id});
        db.commit();
    } catch (...) {
        db.rollback();
        return_job(worker, job);
        throw;
    }
    return_job(worker, job);
}

void result_store::return_job(int worker, const verification_job &job) noexcept
{
    if (postgres_) {
        std::lock_guard lock(workers_mutex_);
        if (static_cast<std::size_t>(worker) < workers_.size() && workers_[worker])
            workers_[static_cast<std::size_t>(worker)]->rollback();
        return;
    }
    std::lock_guard lock(workers_mutex_);
    claimed_.erase(job.result_id);
}

std::string result_store::client_key()
{
    lease db(*this);
    db->query("INSERT INTO service_keys (name, value) VALUES (?, ?) ON CONFLICT (name) DO NOTHING",
              {std::string("client_address"), sql_bytes{random_bytes(32)}});
    const sql_rows rows =
        db->query("SELECT value FROM service_keys WHERE name = ?", {std::string("client_address")});
    db.ok = true;
    return rows.text(0, 0);
}
