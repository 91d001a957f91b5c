#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "results/storage/database.h"
#include "results/storage/rows.h"

// One column of table `results`: what a new result stores in it, how a stored row reads it back,
// and its field in the CSV of results. This table is the one place that knows the columns: the
// select list, the insert statement and its placeholders, row decoding and the CSV all follow
// it, so a new column is a migration and one entry here.
struct result_column {
    const char *name; // in table results; "" for a CSV field made from other columns
    bool large;       // read back only when a whole result is asked for (the document)
    // The value a new result stores; null for a column that is filled later (a verdict, a
    // claim) or left to its default.
    sql_value (*insert)(const new_result &n);
    // Reads the column's value into the row; null for a column that is never read back.
    void (*decode)(const sql_rows &rows, std::size_t r, std::size_t c, result_row &out);
    // The heading of its CSV field and the field; null for a column that is not in the CSV.
    const char *csv;
    void (*write_csv)(const result_row &row, const std::string &public_url, std::string &out);
};
extern const std::vector<result_column> result_columns;

// "r.id, r.received_ms, …": the columns of table results that are read back, as alias r, in
// table order; the large ones too when `whole`.
const std::string &result_select_list(bool whole = false);
// How many columns result_select_list selects: a query's own columns follow them.
std::size_t result_select_count(bool whole = false);
// Row `r` of a query that began with result_select_list(whole).
result_row decode_result(const sql_rows &rows, std::size_t r, bool whole = false);

// "INSERT INTO results (…) VALUES " and one row's "(?, ?, …)"; the values of a new result in
// their order.
const std::string &result_insert_head();
const std::string &result_insert_placeholders();
void append_insert_values(const new_result &n, std::vector<sql_value> &params);

// The CSV of results: the table's CSV fields, then the 44 figures, each headed by its name as
// figure_name gives it and its unit ("raw.primes.all (Mcand/s)"); RFC 4180 with CRLF line ends.
// A value the machine did not state is an empty field.
std::string results_csv(const std::vector<result_row> &rows, const std::string &public_url);
// Its heading and one run's fields, each without the line end, for a CSV that adds columns.
std::string results_csv_heading();
void append_result_csv(const result_row &r, const std::string &public_url, std::string &out);
// A number as the CSV writes it: 17 significant digits, which read back as the same double.
std::string csv_number(double v);
