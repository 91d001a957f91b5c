/*
 * Reads single cells of a query's result leniently, converting between numbers and falling back to
 * zero or empty text when the type does not fit, and picks the database engine by the prefix of
 * the location.
 */
#include "results/storage/database.h"

bool sql_rows::is_null(std::size_t r, std::size_t c) const
{
    return std::holds_alternative<std::nullptr_t>(rows[r][c]);
}

std::int64_t sql_rows::integer(std::size_t r, std::size_t c) const
{
    const sql_value &v = rows[r][c];
    if (const auto *n = std::get_if<std::int64_t>(&v))
        return *n;
    if (const auto *d = std::get_if<double>(&v))
        return static_cast<std::int64_t>(*d);
    return 0;
}

double sql_rows::real(std::size_t r, std::size_t c) const
{
    const sql_value &v = rows[r][c];
    if (const auto *d = std::get_if<double>(&v))
        return *d;
    if (const auto *n = std::get_if<std::int64_t>(&v))
        return static_cast<double>(*n);
    return 0.0;
}

const std::string &sql_rows::text(std::size_t r, std::size_t c) const
{
    // Static because a reference is returned: NULL and numbers give this empty string, which
    // outlives the call, while a reference to real text lasts only as long as the rows.
    static const std::string none;
    const sql_value &v = rows[r][c];
    if (const auto *s = std::get_if<std::string>(&v))
        return *s;
    if (const auto *b = std::get_if<sql_bytes>(&v))
        return b->data;
    return none;
}

bool is_postgres_location(const std::string &location)
{
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::unique_ptr<sql_connection> open_connection(const std::string &location)
{
    if (is_postgres_location(location))
        return open_postgres(location);
    return open_sqlite(location);
}
