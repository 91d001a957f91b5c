/*
 * Keeps submitted runs in an SQLite or PostgreSQL database: it brings the schema up to date when a
 * store is constructed, then takes in batches, looks runs up, edits claimed ones and empties old
 * documents. The public calls lease a connection from a mutex-guarded pool, and those whose
 * statements must stand or fall together open a transaction on it. An inserted batch is first
 * weighed against the queue bounds, then written, then matched with what was kept before, and its
 * new pending runs are queued before the commit. The free functions ahead of the class build SQL
 * fragments and their parameters, whose orders must agree.
 */
#include "results/storage/store.h"

#include <chrono>
#include <map>

#include <openssl/rand.h>

#include "results/intake/digest.h"
#include "results/storage/columns.h"
#include "results/storage/queue.h"
#include "results/storage/store_sql.h"
#include "results/view/machine.h"
#include "results/view/text.h"

namespace {

std::string random_bytes(std::size_t n)
{
    std::string bytes(n, '\0');
    // RAND_bytes returns 1 on success. Throwing on anything else keeps the zero-filled buffer from
    // being used as key material.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), static_cast<int>(n)) != 1)
        throw database_error("the system's random source failed");
    return bytes;
}

} // namespace

// The alias is pasted in as it stands, so it must bring its own dot: "f." gives "f.workload_suite
// = ?". It must not be null, and as SQL text it must not come from input.
std::string figure_columns_match(const char *alias)
{
    const std::string a = alias;
    return a + "workload_suite = ? AND " + a + "test_set = ? AND " + a + "row_index = ? AND " + a +
           "thread_mode = ?";
}

const std::vector<figure_key> &mean_keys()
{
    // Built at the first call and kept for the life of the process, so callers may hold the
    // reference.
    static const std::vector<figure_key> keys = {
        {test_set::raw, mean_row, thread_mode::multicore},
        {test_set::raw, mean_row, thread_mode::singlecore},
        {test_set::real, mean_row, thread_mode::multicore},
        {test_set::real, mean_row, thread_mode::singlecore}};
    return keys;
}

// Set, row, mode is the order that figure_key_in reads back and that the last three placeholders
// of figure_columns_match expect. Change all three together.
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

// The casts check nothing: the three columns must hold numbers that figure_key_values wrote.
figure_key figure_key_in(const sql_rows &rows, std::size_t r, std::size_t c)
{
    return {static_cast<test_set>(rows.integer(r, c)), static_cast<int>(rows.integer(r, c + 1)),
            static_cast<thread_mode>(rows.integer(r, c + 2))};
}

std::string processor_text_match(const char *alias)
{
    return std::string("LOWER(") + alias + "cpu) LIKE ? ESCAPE '!'";
}

// The text is lowered here because the SQL side lowers just the column. "50%_A" becomes
// "%50!%!_a%", and an empty text becomes "%%", which matches any name.
std::string processor_text_pattern(const std::string &text)
{
    std::string pattern = "%";
    for (char c : ascii_lowered(text)) {
        // The escape character has to be escaped too, or a "!" in the text would change the
        // meaning of the character after it.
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

std::int64_t summary_lock(const std::string &workload_suite, const std::string &cpu)
{
    // The zero byte keeps the two names apart: without it "ab" with "c" and "a" with "bc" would
    // hash the same. The cast keeps all 64 bits, so the number may be negative. Two pairs that
    // collide would merely wait for each other.
    return static_cast<std::int64_t>(fnv1a_64(workload_suite + '\0' + cpu));
}

std::int64_t now_milliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

result_store::result_store(const std::string &location, const outlier_rule &outliers)
    : location_(location), postgres_(is_postgres_location(location))
{
    std::unique_ptr<sql_connection> db = open_connection(location_);
    migrate(*db, outliers);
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
    // Connecting happens after the mutex is released, so a slow connect does not hold up calls
    // that could use an idle connection.
    return open_connection(location_);
}

void result_store::give_back(std::unique_ptr<sql_connection> connection)
{
    std::lock_guard lock(pool_mutex_);
    idle_.push_back(std::move(connection));
}

void result_store::migrate(sql_connection &db, const outlier_rule &outliers)
{
    const std::vector<migration> &steps = postgres_ ? postgres_migrations : sqlite_migrations;
    // The lock, the schema steps, the backfills and the version rows share this transaction and
    // take effect together at the commit. PostgreSQL holds the advisory lock until then, so the
    // version must be read after taking it: an instance that waited sees the steps another one has
    // applied.
    transaction t(db);
    if (postgres_)
        db.query("SELECT pg_advisory_xact_lock(?)", {schema_lock});
    db.run_script("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
                  "name TEXT NOT NULL, applied_ms BIGINT NOT NULL)");
    const sql_rows rows = db.query("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    int version = static_cast<int>(rows.integer(0, 0));
    const int newest = steps.empty() ? 0 : steps.back().version;
    if (version > newest)
        throw database_error("the database has schema version " + std::to_string(version) +
                             ", newer than this service's " + std::to_string(newest));
    // The loop advances `version`, while the backfills need to know where the database started.
    // From 2 to 6, steps 3 to 6 run, then the checks, the rebuild and the model identifiers, but
    // not the machine fields. A new database starts at 0 and skips every backfill, having no
    // results to fill in.
    const int before = version;
    for (const migration &m : steps) {
        // Relies on the steps being listed in ascending order of version, as does taking the last
        // one as the newest.
        if (m.version <= version)
            continue;
        db.run_script(m.sql);
        db.query("INSERT INTO schema_migrations (version, name, applied_ms) VALUES (?, ?, ?)",
                 {std::int64_t{m.version}, std::string(m.name), now_milliseconds()});
        version = m.version;
    }
    // What versions 2, 3 and 6 add is read from the texts by this service's own code; the checks
    // of version 6 are those of version 3 and more.
    if (before >= 1 && before < 2 && version >= 2)
        backfill_machine_fields(db);
    if (before >= 1 && before < 6 && version >= 6)
        apply_trust_checks(db, outliers);
    // Comes after the checks, which reject runs and judge outliers again and so change what the
    // summaries count.
    if (before >= 1 && before < 6)
        rebuild_aggregates(db);
    if (before >= 1 && before < 4 && version >= 4)
        backfill_model_ids(db);
    t.commit();
    // Set after the commit, so a failed migration is not reported as applied.
    schema_version_ = version;
}

std::string work_hash_of(const submission &fields)
{
    std::string work;
    work.reserve(figure_count * 24);
    // Writes eight bytes, lowest first, whatever the machine's byte order: 0x0102 becomes 02 01
    // and six zeros. The fixed width makes separators needless. Another width or order would
    // change the hashes, and stored ones would no longer match.
    auto append = [&](std::uint64_t v) {
        for (int b = 0; b < 8; ++b)
            work += static_cast<char>(v >> (8 * b));
    };
    // Not the times: a run re-timed is the same work, and a copy.
    for (const measurement &m : fields.results) {
        append(m.iterations);
        append(static_cast<std::uint64_t>(m.threads));
        append(m.checksum);
    }
    return sha256(work);
}

std::vector<insert_outcome> result_store::insert_results(const std::vector<new_result> &batch,
                                                         const queue_bounds &bounds)
{
    if (batch.empty())
        return {};
    // The lease is declared before the transaction so that it is destroyed after it: the
    // transaction has ended by the time the connection returns to the pool.
    lease db(*this);
    transaction t(*db);
    // One outcome for each entry of the batch, at the same index, starting as kept with id 0.
    std::vector<insert_outcome> outcomes(batch.size());

    // The work waiting now, and what each pending result of the batch would add to it.
    std::vector<std::string> clients;
    for (const new_result &n : batch)
        clients.push_back(n.client_hash);
    queued_work waiting = queued_now(*db, clients);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const new_result &n = batch[i];
        if (n.decided.state != verify_state::pending)
            continue;
        // A reference, so that what one entry adds counts against the next. With a client bound of
        // 100 and 90 waiting, costs of 8, 5 and 2 give 98, then a refusal at 103, then 100, which
        // still fits. A bound of 0 or less is not applied.
        double &client = waiting.client_seconds[n.client_hash];
        if (bounds.client_seconds > 0.0 && client + n.cost > bounds.client_seconds) {
            outcomes[i].kind = insert_outcome::busy;
        } else if (bounds.total_seconds > 0.0 &&
                   waiting.total.seconds + n.cost > bounds.total_seconds) {
            outcomes[i].kind = insert_outcome::full;
        } else {
            client += n.cost;
            waiting.total.seconds += n.cost;
        }
    }
    auto refused = [&](std::size_t i) {
        return outcomes[i].kind == insert_outcome::busy || outcomes[i].kind == insert_outcome::full;
    };

    // One statement for the whole batch (a round trip, not one per result). A document kept
    // before conflicts on its hash, a copy of a kept run's work on the work's: either is looked
    // up instead.
    std::string insert = result_insert_head();
    std::vector<sql_value> params;
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (!refused(i)) {
            insert += (params.empty() ? "" : ", ") + result_insert_placeholders();
            append_insert_values(batch[i], params);
        }
    std::map<std::string, std::int64_t> new_ids;
    // With every entry refused there are no value lists, and an INSERT without any would not
    // parse.
    if (!params.empty()) {
        // Each processor name once, for the filters by part of a name.
        std::string names = "INSERT INTO processor_names (cpu) VALUES ";
        std::vector<sql_value> name_values;
        std::set<std::string> seen;
        for (std::size_t i = 0; i < batch.size(); ++i)
            if (outcomes[i].kind != insert_outcome::busy &&
                seen.insert(batch[i].fields.cpu).second) {
                names += name_values.empty() ? "(?)" : ", (?)";
                name_values.emplace_back(batch[i].fields.cpu);
            }
        db->query(names + " ON CONFLICT DO NOTHING", name_values);
        // Rows that conflict are missing from RETURNING, so the new ids are matched by document
        // hash and not by position.
        const sql_rows added =
            db->query(insert + " ON CONFLICT DO NOTHING RETURNING id, document_hash", params);
        for (std::size_t r = 0; r < added.size(); ++r)
            new_ids.emplace(added.text(r, 1), added.integer(r, 0));
    }
    std::vector<queue_entry> jobs;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const new_result &n = batch[i];
        insert_outcome &o = outcomes[i];
        if (refused(i))
            continue;
        if (const auto it = new_ids.find(n.document_hash); it != new_ids.end()) {
            // The first of equal documents in the batch is the new one.
            o = {insert_outcome::kept, it->second};
            // Erasing the hash sends a second equal document on to the lookup below: if the first
            // was kept under 7, the second is reported as a duplicate of 7.
            new_ids.erase(it);
            if (n.decided.state == verify_state::pending)
                jobs.push_back({o.id, n.client_hash, n.cost, n.received_ms});
            continue;
        }
        // The document is looked up before the work, because an equal document has equal work too
        // and would otherwise be called a copy.
        const sql_rows same = db->query("SELECT id FROM results WHERE document_hash = ?",
                                        {sql_bytes{n.document_hash}});
        if (!same.empty()) {
            o = {insert_outcome::duplicate, same.integer(0, 0)};
            continue;
        }
        const sql_rows copied =
            db->query("SELECT id FROM results WHERE work_hash = ?", {sql_bytes{n.work_hash}});
        o = {insert_outcome::copy, copied.empty() ? 0 : copied.integer(0, 0)};
    }
    ::enqueue(*db, jobs);
    // Results and their jobs are committed together, so a new pending run is not stored without
    // its place in the queue.
    t.commit();
    return outcomes;
}

// The leading :: reaches the free function; a plain call would find this member instead.
void result_store::enqueue(const std::vector<queue_entry> &entries)
{
    lease db(*this);
    transaction t(*db);
    ::enqueue(*db, entries);
    t.commit();
}

std::optional<result_row> result_store::find_result(std::int64_t id)
{
    lease db(*this);
    // The same flag goes to the select list and to decode_result, which must agree on the columns.
    const sql_rows rows =
        db->query("SELECT " + result_select_list(true) + " FROM results r WHERE r.id = ?", {id});
    if (rows.empty())
        return std::nullopt;
    return decode_result(rows, 0, true);
}

std::vector<result_row> result_store::find_results(const std::vector<std::int64_t> &ids)
{
    // An empty list would leave "IN ()", which PostgreSQL does not accept.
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
    // The database may return rows in any order, so the answer follows the request: ids 7, 3, 7
    // and 9, with no run 9, give 7, 3, 7.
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

// Both texts are replaced at once, so a caller that changes one must pass the other as it stands.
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

std::int64_t result_store::drop_old_documents(std::int64_t before_ms)
{
    // A thousand at a time, each in a statement of its own, so that no lock is held long.
    // Empty, not NULL: the column stays NOT NULL and every reader takes "" for "dropped".
    constexpr std::int64_t at_once = 1000;
    std::int64_t dropped = 0;
    for (;;) {
        lease db(*this);
        // An emptied document no longer passes the LENGTH test, so each round finds new rows. For
        // 2,500 documents the rounds drop 1000, 1000 and 500, and the short one ends the loop; for
        // exactly 2,000 a third round finds none.
        const auto n = static_cast<std::int64_t>(
            db->query("UPDATE results SET document = ? WHERE id IN (SELECT id FROM results "
                      "WHERE state IN ('rejected', 'unverifiable') AND verified_ms < ? AND "
                      "LENGTH(document) > 0 LIMIT ?) RETURNING id",
                      {sql_bytes{}, before_ms, at_once})
                .size());
        dropped += n;
        if (n < at_once)
            return dropped;
    }
}

std::string result_store::client_key()
{
    lease db(*this);
    // Inserting first and reading afterwards lets instances that start together agree: the first
    // row stays, the bytes drawn by the others are discarded, and each reads the stored key.
    db->query("INSERT INTO service_keys (name, value) VALUES (?, ?) ON CONFLICT (name) DO NOTHING",
              {std::string("client_address"), sql_bytes{random_bytes(32)}});
    return db
        ->query("SELECT value FROM service_keys WHERE name = ?", {std::string("client_address")})
        .text(0, 0);
}
