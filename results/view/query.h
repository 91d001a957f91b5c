#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "results/storage/rows.h"

// The words of every query the service answers, the pages and the API alike:
//   workload_suite  the workload suite (default the current one)
//   suite     raw | real (the RAW or the REAL suite)
//   threads   all | one (every thread, or one)
//   row       a test id such as primes (empty: none)
//   cpu       an exact processor name;  family  a processor family;  q  part of a processor name
//   model     a model identifier, as model_identifier gives it ("PowerMac3,6")
//   state     verified | pending | rejected | unverifiable (not withdrawn) | withdrawn | any
//   sort      newest | oldest | best | worst (lists), best | worst | runs | name (rankings)
//   limit, after   a page of a list and the cursor of the next;  ids  runs to compare
// Older names still read, for this release: `workload=`; on the list of results
// `suite=<workload suite>`, `tests=raw|real` and `mode=multicore|singlecore`; on the rankings
// `threads=1` and `order=`. The README's "One vocabulary" holds the JSON and CSV names too.
enum class query_word {
    workload,
    suite,
    threads,
    row,
    cpu,
    family,
    model,
    text,
    state,
    sort,
    page,
    ids
};

struct query {
    std::string workload;
    test_set suite = test_set::raw;
    thread_mode threads = thread_mode::multicore;
    std::optional<int> row;
    std::string cpu;
    std::string family;
    std::string model;
    std::string text;
    std::optional<verify_state> state = verify_state::verified; // nullopt: any
    bool withdrawn = false; // state=withdrawn: the runs the operator withdrew
    std::string sort;       // "" when not given
    int limit = 50;
    std::optional<std::string> after; // the cursor of the previous page, as given
    std::vector<std::int64_t> ids;
    bool old_names = false; // some word was read under its older name
};

// The most results a list gives at once.
inline constexpr int list_limit_max = 1000;
// Runs a comparison takes.
inline constexpr std::size_t compare_min = 2;
inline constexpr std::size_t compare_max = 8;
// The longest text filter, processor name and model identifier a query may carry.
inline constexpr std::size_t text_filter_max = 64;
inline constexpr std::size_t cpu_name_max = 255;
inline constexpr std::size_t model_id_max = 255;

// Reads the words a route takes from the request's parameters; false with the reason (for a 400)
// when one is malformed or, if `strict`, not among `words` or given twice.
bool read_query(const httplib::Request &req, std::initializer_list<query_word> words, bool strict,
                query *out, std::string *error);

// The query of a list of results; false with the reason when the words do not make one (a sort
// by a figure needs a row and covers verified results only).
bool result_list_query(const query &q, result_query *out, std::string *error);
// The cursor of the page after `rows`: empty on the last page.
std::string next_cursor(const result_query &q, const std::vector<result_row> &rows);

// The query of the rankings; false with the reason for a sort they do not know.
bool ranking_list_query(const query &q, ranking_query *out, std::string *error);
