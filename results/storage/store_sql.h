#pragma once

// Pieces of SQL that the store's files share: how a figure key and a processor filter are
// written, and the numbers of the advisory locks.

#include <cstdint>
#include <string>
#include <vector>

#include "results/intake/document.h"
#include "results/storage/database.h"
#include "results/storage/rows.h"
#include "results/verification/row_facts.h"

// "<alias>workload_suite = ? AND <alias>test_set = ? AND <alias>row_index = ? AND
// <alias>thread_mode = ?", and its values for one figure of one workload suite.
std::string figure_columns_match(const char *alias = "");
std::vector<sql_value> figure_match_values(const std::string &workload_suite, figure_key key);
// test_set, row_index, thread_mode: the key as stored, and back from columns c to c + 2.
std::vector<sql_value> figure_key_values(figure_key key);
figure_key figure_key_in(const sql_rows &rows, std::size_t r, std::size_t c);

// "LOWER(<alias>cpu) LIKE ? ESCAPE '!'" and its value: a processor name that contains the text,
// in any case (ASCII letters), the text's own wildcards taken literally.
std::string processor_text_match(const char *alias = "");
std::string processor_text_pattern(const std::string &text);

// The clock a run's texts state (0: none), as kept beside its result and figures.
std::int64_t clock_of(const submission &fields);

// Which runs a median counts, as a condition on the results table: verified, neither outliers
// nor withdrawn.
std::string counted_in_medians(const char *alias = "");
// The outlier factor of a verified run of this mean (0: not an outlier), against the median over
// clients of each client's median of the counted runs, in its family and, when its texts state a
// clock, in that clock's runs of its family (outliers.cpp): the factor further from 1.
double outlier_factor(sql_connection &db, const submission &fields, double mean,
                      const outlier_rule &rule);
// Every verified run judged afresh against all of them (an upgrade): outliers marked and out of
// the figures, runs that are no longer outliers ranked again.
void judge_outliers_again(sql_connection &db, const outlier_rule &rule);
// Ranks a verified run's 44 figures, one statement; a run under an emulator is ranked nowhere.
void rank_figures(sql_connection &db, std::int64_t result_id, const submission &fields);

// A processor's summaries keep the spread of its runs' means (result_row::figure_mean) of each
// suite and thread mode under this row index, beside the 44 figures'.
inline constexpr int mean_row = -1;
const std::vector<figure_key> &mean_keys();

// The RAW Extended Instructions figures measure a kernel as much as a processor: their summaries
// are kept per kernel too (over every clock), and their rankings list each kernel apart.
inline constexpr figure_key kernel_figures[] = {
    {test_set::raw, static_cast<int>(row_id::extended_instructions), thread_mode::multicore},
    {test_set::raw, static_cast<int>(row_id::extended_instructions), thread_mode::singlecore}};

// Advisory lock numbers (PostgreSQL): migrations and whole rebuilds, one instance at a time
// ("kest"); and one processor's summary.
inline constexpr std::int64_t schema_lock = 0x6b657374;
std::int64_t summary_lock(const std::string &workload_suite, const std::string &cpu);
