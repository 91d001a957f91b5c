/*
 * Carries the service's SQL to PostgreSQL through libpq and waits for its notifications. A query
 * is prepared the first time its text is seen on a connection, then run by name with its
 * parameters, and the text that comes back is turned into typed values by column type. Failures of
 * these commands pass through one check, which tells a server that cannot answer now from a faulty
 * statement by the exception it throws. Listening has a connection of its own, apart from those
 * that run queries.
 */
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <libpq-fe.h>

#include "results/metrics.h"
#include "results/storage/database.h"

namespace {

// Type identifiers of the columns the service reads (pg_type.oid).
constexpr Oid bytea_oid = 17, int8_oid = 20, int2_oid = 21, int4_oid = 23, float8_oid = 701;

// Keeps "ERROR: ..." and drops the lines after it, such as the one that quotes the statement; null
// gives an empty string.
std::string first_line(const char *message)
{
    std::string s = message ? message : "";
    const auto end = s.find('\n');
    return end == std::string::npos ? s : s.substr(0, end);
}

// "?" placeholders become $1, $2, ... in order (the service's SQL has no "?" inside literals).
std::string numbered(const std::string &sql)
{
    std::string out;
    int n = 0;
    for (char c : sql) {
        if (c == '?')
            out += "$" + std::to_string(++n);
        else
            out += c;
    }
    return out;
}

// '7' gives 7 and 'c' gives 12. Any other character is taken for an upper-case digit unchecked, so
// callers pass hex digits only.
int hex_value(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - 'A' + 10;
}

PGconn *connect_to(const std::string &uri)
{
    // Defaults first: settings in the URI override them.
    const char *keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char *values[] = {"10", "kestrun-results", uri.c_str(), nullptr};
    // The 1 has libpq read dbname as a whole connection string, here the URI.
    PGconn *conn = PQconnectdbParams(keywords, values, 1);
    if (PQstatus(conn) != CONNECTION_OK) {
        // Copied before PQfinish, which frees the message with the connection; a failed connection
        // has to be finished too.
        const std::string reason = first_line(PQerrorMessage(conn));
        PQfinish(conn);
        count_database_error(true);
        throw database_unavailable("cannot connect to PostgreSQL: " + reason);
    }
    // Without this, libpq prints the server's notices to stderr.
    PQsetNoticeProcessor(
        conn, [](void *, const char *) {}, nullptr);
    return conn;
}

// Owns one libpq connection and the names of the statements prepared on it.
class postgres_connection final : public sql_connection {
  public:
    explicit postgres_connection(const std::string &uri) : conn_(connect_to(uri))
    {
        run_script("SET client_encoding = 'UTF8'");
    }

    ~postgres_connection() override { PQfinish(conn_); }

    bool postgres() const override { return true; }

    void run_script(const std::string &sql) override
    {
        PQclear(checked(PQexec(conn_, sql.c_str())));
    }

    sql_rows query(const std::string &sql, const std::vector<sql_value> &params) override
    {
        const std::string &name = prepared(sql, static_cast<int>(params.size()));
        // Owns the bytes that the pointers in `values` refer to. It has its full size from the
        // start, so no string moves before the call.
        std::vector<std::string> texts(params.size());
        std::vector<const char *> values(params.size());
        std::vector<int> lengths(params.size()), formats(params.size());
        for (std::size_t i = 0; i < params.size(); ++i) {
            const sql_value &v = params[i];
            if (const auto *n = std::get_if<std::int64_t>(&v)) {
                texts[i] = std::to_string(*n);
            } else if (const auto *d = std::get_if<double>(&v)) {
                char buffer[32];
                // 17 significant digits bring a double back exactly: 0.1 goes as
                // 0.10000000000000001. The longest such text has 24 characters.
                std::snprintf(buffer, sizeof buffer, "%.17g", *d);
                texts[i] = buffer;
            } else if (const auto *s = std::get_if<std::string>(&v)) {
                texts[i] = *s;
            } else if (const auto *b = std::get_if<sql_bytes>(&v)) {
                texts[i] = b->data;
                formats[i] = 1; // binary: bytes as they are
            } else {
                // A null pointer is libpq's SQL NULL; going on to the lines below would send an
                // empty string instead.
                values[i] = nullptr;
                continue;
            }
            values[i] = texts[i].data();
            // libpq uses the length for binary parameters; text ones are read up to their
            // terminating zero.
            lengths[i] = static_cast<int>(texts[i].size());
        }
        // The last 0 asks for every column in text form, which is what value() parses.
        PGresult *result =
            checked(PQexecPrepared(conn_, name.c_str(), static_cast<int>(params.size()),
                                   values.data(), lengths.data(), formats.data(), 0));
        sql_rows out;
        const int rows = PQntuples(result), columns = PQnfields(result);
        out.rows.resize(static_cast<std::size_t>(rows));
        for (int r = 0; r < rows; ++r) {
            auto &row = out.rows[static_cast<std::size_t>(r)];
            row.reserve(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c)
                row.push_back(value(result, r, c));
        }
        PQclear(result);
        return out;
    }

    // Also ends a transaction that a failed statement has aborted. The outcome is dropped, since
    // nothing may be thrown from here.
    void rollback() noexcept override
    {
        if (PQtransactionStatus(conn_) != PQTRANS_IDLE)
            PQclear(PQexec(conn_, "ROLLBACK"));
    }

  private:
    PGconn *conn_ = nullptr;
    // From the SQL as the caller wrote it, with "?", to the name prepared on this connection.
    std::map<std::string, std::string> statements_;

    // The result of a command that succeeded, for the caller to clear; throws for one that
    // failed. A connection that broke is reset so that the next use starts afresh (its prepared
    // statements are gone with it).
    PGresult *checked(PGresult *result)
    {
        // A null result, as when libpq could not send the command, reads as a fatal error here,
        // and the calls below accept it.
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            return result;
        // The message and the state are copied out because PQclear frees both.
        const std::string reason = first_line(PQresultErrorMessage(result));
        const char *state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        const std::string sqlstate = state ? state : "";
        PQclear(result);
        // Taken before the reset, after which the status may be good again although this command
        // was lost.
        const bool broken = PQstatus(conn_) != CONNECTION_OK;
        if (broken) {
            statements_.clear();
            PQreset(conn_);
        }
        // Classes 08 (connection), 40 (serialisation, deadlock), 53 (resources, disk full),
        // 57 (shut down, cancelled, timed out) and 58 (I/O), and a lock not granted (55P03): the
        // server cannot do it now; everything else is a fault of the statement.
        const std::string sqlclass = sqlstate.substr(0, 2);
        // A deadlock, 40P01, has class 40 and counts as unavailable; a duplicate key, 23505, does
        // not.
        const bool unavailable = broken || sqlclass == "08" || sqlclass == "40" ||
                                 sqlclass == "53" || sqlclass == "57" || sqlclass == "58" ||
                                 sqlstate == "55P03";
        count_database_error(unavailable);
        if (unavailable)
            throw database_unavailable("PostgreSQL: " + reason);
        throw database_error("PostgreSQL: " + reason);
    }

    // Entries are removed only all together, so the map's size is a name not in use: s0, s1 and so
    // on. They stay valid after a rollback, which does not undo a PREPARE.
    const std::string &prepared(const std::string &sql, int params)
    {
        if (auto it = statements_.find(sql); it != statements_.end())
            return it->second;
        const std::string name = "s" + std::to_string(statements_.size());
        PQclear(checked(PQprepare(conn_, name.c_str(), numbered(sql).c_str(), params, nullptr)));
        return statements_.emplace(sql, name).first->second;
    }

    // Types not listed come back as text, so a numeric column gives a string, not a double.
    static sql_value value(const PGresult *result, int r, int c)
    {
        if (PQgetisnull(result, r, c))
            return nullptr;
        const char *text = PQgetvalue(result, r, c);
        switch (PQftype(result, c)) {
        case int2_oid:
        case int4_oid:
        case int8_oid:
            return static_cast<std::int64_t>(std::strtoll(text, nullptr, 10));
        case float8_oid:
            return std::strtod(text, nullptr);
        case bytea_oid: {
            // Text form of bytea is "\x" followed by two hex digits per byte.
            std::string bytes;
            const int length = PQgetlength(result, r, c);
            bytes.reserve(static_cast<std::size_t>(length / 2));
            // "\x4a0f" has length 6: the pairs at 2 and 4 give 4 * 16 + 10 = 74 and 15.
            for (int i = 2; i + 1 < length; i += 2)
                bytes += static_cast<char>(hex_value(text[i]) * 16 + hex_value(text[i + 1]));
            return sql_bytes{std::move(bytes)};
        }
        default:
            return std::string(text, static_cast<std::size_t>(PQgetlength(result, r, c)));
        }
    }
};

class postgres_listener final : public sql_listener {
  public:
    postgres_listener(const std::string &uri, const std::string &channel) : conn_(connect_to(uri))
    {
        // LISTEN takes an identifier, not a parameter, so the channel is quoted into the SQL.
        // Should quoting fail, the empty name is refused by the server and the constructor throws.
        char *name = PQescapeIdentifier(conn_, channel.data(), channel.size());
        const std::string sql = "LISTEN " + std::string(name ? name : "\"\"");
        PQfreemem(name);
        PGresult *result = PQexec(conn_, sql.c_str());
        const bool listening = PQresultStatus(result) == PGRES_COMMAND_OK;
        const std::string reason = first_line(PQresultErrorMessage(result));
        PQclear(result);
        if (!listening) {
            // A constructor that throws gets no destructor call, so the connection is closed here.
            PQfinish(conn_);
            throw database_unavailable("PostgreSQL: " + reason);
        }
    }

    ~postgres_listener() override { PQfinish(conn_); }

    // True once a notice has come; false when the time runs out, and also sooner, after a signal
    // or input that held no notice.
    bool wait(std::chrono::milliseconds timeout) override
    {
        // Notices that libpq has already read no longer make the socket readable, so poll alone
        // would wait with one at hand.
        if (drained())
            return true;
        pollfd p{PQsocket(conn_), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        // PQconsumeInput moves what has arrived into libpq, where drained() can find it.
        if ((ready > 0 && PQconsumeInput(conn_) == 0) || PQstatus(conn_) != CONNECTION_OK ||
            (ready < 0 && errno != EINTR))
            throw database_unavailable("PostgreSQL: " + first_line(PQerrorMessage(conn_)));
        return drained();
    }

  private:
    PGconn *conn_;

    // Every notice received so far, consumed: whether there was any.
    bool drained()
    {
        bool any = false;
        while (PGnotify *n = PQnotifies(conn_)) {
            any = true;
            PQfreemem(n);
        }
        return any;
    }
};

} // namespace

std::unique_ptr<sql_connection> open_postgres(const std::string &uri)
{
    return std::make_unique<postgres_connection>(uri);
}

std::unique_ptr<sql_listener> listen_postgres(const std::string &uri, const std::string &channel)
{
    return std::make_unique<postgres_listener>(uri, channel);
}
