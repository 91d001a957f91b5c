#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

// A value bound to or read from SQL. Text is valid UTF-8 without NUL (the document checks see
// to that); bytes travel as a blob (BLOB in SQLite, bytea in PostgreSQL).
struct sql_bytes {
    std::string data;
};
using sql_value = std::variant<std::nullptr_t, std::int64_t, double, std::string, sql_bytes>;

struct sql_rows {
    std::vector<std::vector<sql_value>> rows;

    bool empty() const { return rows.empty(); }
    std::size_t size() const { return rows.size(); }
    bool is_null(std::size_t r, std::size_t c) const;
    std::int64_t integer(std::size_t r, std::size_t c) const;    // 0 for NULL
    double real(std::size_t r, std::size_t c) const;             // integers widen
    const std::string &text(std::size_t r, std::size_t c) const; // text or bytes; "" for NULL
};

// A statement that the database refused (a constraint, a malformed statement): a fault of the
// service or of the data, which trying again does not mend.
struct database_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The database cannot serve now: the connection was refused or lost, the disk is full, a lock was
// not granted in time. The same request may well succeed a little later.
struct database_unavailable : database_error {
    using database_error::database_error;
};

// One connection to the database, used by one thread at a time. Statements are written once with
// "?" placeholders for both engines and prepared once per connection; values are only ever bound
// as parameters.
class sql_connection {
  public:
    virtual ~sql_connection() = default;
    virtual bool postgres() const = 0;
    // Several statements without parameters (a migration).
    virtual void run_script(const std::string &sql) = 0;
    virtual sql_rows query(const std::string &sql, const std::vector<sql_value> &params) = 0;

    sql_rows query(const std::string &sql, std::initializer_list<sql_value> params = {})
    {
        return query(sql, std::vector<sql_value>(params));
    }
    // Starts a write transaction (SQLite takes the write lock at once), or one that only reads
    // (a consistent snapshot, no lock held).
    void begin(bool write = true)
    {
        run_script(write && !postgres() ? "BEGIN IMMEDIATE" : "BEGIN");
    }
    void commit() { run_script("COMMIT"); }
    // Ends a failed transaction; never throws.
    virtual void rollback() noexcept = 0;
};

// A transaction for the length of a scope: it commits when asked to and rolls back when the scope
// is left without that (an exception, an early return).
class transaction {
  public:
    enum kind { write, read };
    explicit transaction(sql_connection &db, kind k = write) : db_(db) { db_.begin(k == write); }
    ~transaction()
    {
        if (!committed_)
            db_.rollback();
    }
    transaction(const transaction &) = delete;
    transaction &operator=(const transaction &) = delete;

    void commit()
    {
        db_.commit();
        committed_ = true;
    }

  private:
    sql_connection &db_;
    bool committed_ = false;
};

// Notices on one channel that other connections raise (PostgreSQL's LISTEN and NOTIFY, delivered
// when the notifying transaction commits), on a connection of its own.
class sql_listener {
  public:
    virtual ~sql_listener() = default;
    // True when a notice came within `timeout` (or had come before); throws database_unavailable
    // when the connection is lost.
    virtual bool wait(std::chrono::milliseconds timeout) = 0;
};

// "postgresql://…" or "postgres://…" connects to PostgreSQL with that URI; anything else is the
// path of an SQLite file, created when missing. Throws database_error with a one-line reason.
bool is_postgres_location(const std::string &location);
std::unique_ptr<sql_connection> open_sqlite(const std::string &path);
std::unique_ptr<sql_connection> open_postgres(const std::string &uri);
std::unique_ptr<sql_connection> open_connection(const std::string &location);
std::unique_ptr<sql_listener> listen_postgres(const std::string &uri, const std::string &channel);
