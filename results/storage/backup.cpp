#include "results/storage/backup.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "results/storage/database.h"

namespace {

// A connection that closes with its scope.
struct sqlite_handle {
    sqlite3 *db = nullptr;
    ~sqlite_handle() { sqlite3_close(db); }
};

void open(const std::string &path, int flags, sqlite_handle &h)
{
    if (sqlite3_open_v2(path.c_str(), &h.db, flags, nullptr) != SQLITE_OK)
        throw database_error("cannot open " + path + ": " +
                             (h.db ? sqlite3_errmsg(h.db) : "out of memory"));
    sqlite3_busy_timeout(h.db, 10000);
}

// The first column of the first row of a statement without parameters.
std::string single_value(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        if (const unsigned char *text = sqlite3_column_text(stmt, 0))
            out = reinterpret_cast<const char *>(text);
    const int rc = sqlite3_finalize(stmt);
    if (rc != SQLITE_OK)
        throw database_error(std::string(sql) + ": " + sqlite3_errmsg(db));
    return out;
}

} // namespace

std::int64_t backup_sqlite(const std::string &from, const std::string &to)
{
    const std::string partial = to + ".partial";
    ::unlink(partial.c_str());
    try {
        sqlite_handle source, copy;
        open(from, SQLITE_OPEN_READWRITE, source);
        open(partial, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, copy);
        sqlite3_backup *b = sqlite3_backup_init(copy.db, "main", source.db, "main");
        if (b == nullptr)
            throw database_error(std::string("cannot start the backup: ") +
                                 sqlite3_errmsg(copy.db));
        // Every page at once (-1): one read transaction of the source, one snapshot. A writer
        // holding the lock at that moment makes it busy for a while; it is tried again.
        int rc = SQLITE_OK;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            if (std::chrono::steady_clock::now() > give_up)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        sqlite3_backup_finish(b);
        if (rc != SQLITE_DONE)
            throw database_error(std::string("the backup did not finish: ") + sqlite3_errstr(rc));
        if (const std::string check = single_value(copy.db, "PRAGMA quick_check"); check != "ok")
            throw database_error("the copy fails its check: " + check);
        // A file of its own: no write-ahead log beside it to be copied along.
        single_value(copy.db, "PRAGMA journal_mode=DELETE");
    } catch (...) {
        ::unlink(partial.c_str());
        throw;
    }
    if (std::rename(partial.c_str(), to.c_str()) != 0) {
        ::unlink(partial.c_str());
        throw database_error("cannot rename the copy to " + to);
    }
    struct stat st {};
    ::stat(to.c_str(), &st);
    return static_cast<std::int64_t>(st.st_size);
}
