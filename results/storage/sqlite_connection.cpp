/*
 * Implements sql_connection on one SQLite handle. A query takes its statement from a cache keyed
 * by SQL text, binds the values, and copies every row out before it returns, so results do not
 * depend on the statement afterwards. Errors from scripts, preparing and stepping go through one
 * function, which counts them and throws either a passing or a lasting kind of exception.
 */
#include <map>

#include <sqlite3.h>

#include "results/metrics.h"
#include "results/storage/database.h"

namespace {

// What an SQLite result code means for the caller: busy, locked, full, I/O failures and the like
// pass; anything else is a fault of the statement or the data.
[[noreturn]] void fail(int rc, const std::string &reason)
{
    bool unavailable = false;
    // The connection asks for extended codes, whose low byte is the primary code:
    // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
    switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
        unavailable = true;
        break;
    default:
        break;
    }
    count_database_error(unavailable);
    if (unavailable)
        throw database_unavailable("SQLite: " + reason);
    throw database_error("SQLite: " + reason);
}

class sqlite_connection final : public sql_connection {
  public:
    explicit sqlite_connection(const std::string &path)
    {
        // NOMUTEX leaves out SQLite's own locking of the connection, so two threads must not use
        // this object at the same time.
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                          SQLITE_OPEN_EXRESCODE;
        if (const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr); rc != SQLITE_OK) {
            // SQLite usually hands back a handle even when opening fails. It holds the message, so
            // the text is copied before the close; it is null only when memory ran out.
            const std::string reason = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            db_ = nullptr;
            count_database_error(true);
            throw database_unavailable("cannot open " + path + ": " + reason);
        }
        // A statement that meets another connection's lock retries for up to 10 seconds before
        // SQLITE_BUSY comes back.
        sqlite3_busy_timeout(db_, 10000);
        // WAL lets readers run beside the one writer; FULL makes every commit durable before
        // the service answers 201. A file that is not a database fails here, at the first read.
        try {
            run_script("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON");
        } catch (const database_unavailable &error) {
            // The destructor does not run for an object whose constructor throws, so the handle
            // has to be closed here.
            sqlite3_close(db_);
            db_ = nullptr;
            throw database_unavailable("cannot open " + path + ": " + error.what());
        } catch (const database_error &error) {
            sqlite3_close(db_);
            db_ = nullptr;
            throw database_error("cannot open " + path + ": " + error.what());
        }
    }

    ~sqlite_connection() override
    {
        // Statements go first: sqlite3_close refuses with SQLITE_BUSY, and leaves the connection
        // open, while any is not finalized.
        for (auto &entry : statements_)
            sqlite3_finalize(entry.second);
        sqlite3_close(db_);
    }

    bool postgres() const override { return false; }

    void run_script(const std::string &sql) override
    {
        char *message = nullptr;
        if (const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
            rc != SQLITE_OK) {
            // Copied before the free, since fail() throws and would otherwise leave the message
            // allocated.
            const std::string reason = message ? message : sqlite3_errmsg(db_);
            sqlite3_free(message);
            fail(rc, reason);
        }
    }

    sql_rows query(const std::string &sql, const std::vector<sql_value> &params) override
    {
        sqlite3_stmt *stmt = prepared(sql);
        // A cached statement comes with its previous use. Bindings survive a reset, so they are
        // cleared too; a parameter not given this time is then NULL instead of an old value.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        // SQLite numbers parameters from 1, the vector from 0.
        for (std::size_t i = 0; i < params.size(); ++i)
            bind(stmt, static_cast<int>(i) + 1, params[i]);
        sql_rows out;
        for (;;) {
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW) {
                // The message is taken before the reset, which may replace it, and the reset comes
                // before the throw, so the cached statement is not left in the middle of a run.
                const std::string reason = sqlite3_errmsg(db_);
                sqlite3_reset(stmt);
                fail(rc, reason);
            }
            const int columns = sqlite3_column_count(stmt);
            std::vector<sql_value> row;
            row.reserve(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c)
                row.push_back(column(stmt, c));
            out.rows.push_back(std::move(row));
        }
        sqlite3_reset(stmt);
        return out;
    }

    void rollback() noexcept override
    {
        // Autocommit is off only inside a transaction. SQLite ends the transaction itself on some
        // errors, such as a full disk, and a ROLLBACK after that would fail.
        if (!sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }

  private:
    sqlite3 *db_ = nullptr;
    // Owned here until the destructor. Texts that differ only in their number of placeholders are
    // separate entries.
    std::map<std::string, sqlite3_stmt *> statements_;

    sqlite3_stmt *prepared(const std::string &sql)
    {
        if (auto it = statements_.find(sql); it != statements_.end())
            return it->second;
        sqlite3_stmt *stmt = nullptr;
        if (const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
            rc != SQLITE_OK)
            fail(rc, sqlite3_errmsg(db_));
        statements_.emplace(sql, stmt);
        return stmt;
    }

    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's values need
    // not outlive it.
    static void bind(sqlite3_stmt *stmt, int index, const sql_value &value)
    {
        if (std::holds_alternative<std::int64_t>(value))
            sqlite3_bind_int64(stmt, index, std::get<std::int64_t>(value));
        else if (std::holds_alternative<double>(value))
            sqlite3_bind_double(stmt, index, std::get<double>(value));
        else if (const auto *s = std::get_if<std::string>(&value))
            sqlite3_bind_text64(stmt, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        else if (const auto *b = std::get_if<sql_bytes>(&value))
            sqlite3_bind_blob64(stmt, index, b->data.data(), b->data.size(), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(stmt, index);
    }

    static sql_value column(sqlite3_stmt *stmt, int c)
    {
        switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_column_int64(stmt, c));
        case SQLITE_FLOAT:
            return sqlite3_column_double(stmt, c);
        case SQLITE_TEXT: {
            const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(stmt, c));
            // The length is asked for after the text, so it counts the UTF-8 bytes, and text with
            // a zero byte inside keeps its full length.
            return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
        }
        case SQLITE_BLOB: {
            const auto *p = static_cast<const char *>(sqlite3_column_blob(stmt, c));
            const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
            // A blob of length zero comes back as a null pointer, which must not reach the string
            // constructor.
            return sql_bytes{p ? std::string(p, n) : std::string()};
        }
        default:
            return nullptr;
        }
    }
};

} // namespace

std::unique_ptr<sql_connection> open_sqlite(const std::string &path)
{
    return std::make_unique<sqlite_connection>(path);
}
