// The rankings of processors that the front page and its twin read: by the median of a figure
// from the processors' summaries, or by the median of their runs' means.
#include "results/storage/store.h"
#include "results/storage/store_sql.h"
#include "results/verification/row_facts.h"
#include "results/view/machine.h"

namespace {

// The filters of a ranking: the family (processors of no known PowerPC family only when it is
// asked for by name), a text in the processor's name, and a model whose runs had the processor.
std::string ranking_filter(const ranking_query &q, std::vector<sql_value> &params)
{
    std::string sql;
    if (!q.family.empty()) {
        sql += " AND family = ?";
        params.emplace_back(q.family);
    } else {
        sql += " AND family <> 'other'";
    }
    if (!q.text.empty()) {
        sql += " AND " + processor_text_match();
        params.emplace_back(processor_text_pattern(q.text));
    }
    if (!q.model.empty())
        sql += " AND cpu IN (SELECT cpu FROM model_cpus)";
    return sql;
}

// Ahead of a query whose filter names a model: its processors, found once. (Left inside the
// filter, PostgreSQL's planner, which cannot tell how many summaries the kernel condition keeps,
// looked the model up once a processor: a second a page at 100,000 runs.)
std::string model_cpus(const ranking_query &q, std::vector<sql_value> &params)
{
    if (q.model.empty())
        return "";
    params.emplace_back(q.workload_suite);
    params.emplace_back(q.model);
    return "WITH model_cpus AS MATERIALIZED (SELECT DISTINCT cpu FROM results WHERE "
           "workload_suite = ? AND state = 'verified' AND withdrawn_ms IS NULL AND model_id = ?) ";
}

} // namespace

rankings result_store::rank_processors(const ranking_query &q)
{
    std::string lower_better;
    for (int row = 0; row < test_count; ++row)
        if (lower_is_better(tests[static_cast<std::size_t>(row)]))
            lower_better += (lower_better.empty() ? "" : ", ") + std::to_string(row);
    const std::string by_median = lower_better.empty() ? "-median"
                                                       : "CASE WHEN row_index IN (" + lower_better +
                                                             ") THEN median ELSE -median END";
    std::string order;
    switch (q.order) {
    case ranking_order::best:
        order = by_median + ", cpu, kernel";
        break;
    case ranking_order::worst:
        order = by_median + " DESC, cpu, kernel";
        break;
    case ranking_order::most_runs:
        order = "runs DESC, cpu, kernel";
        break;
    case ranking_order::name:
        order = "cpu, kernel";
        break;
    }
    // Each kernel apart on the row whose summaries keep them apart, the processor's runs as a
    // whole on every other.
    const std::string one_test = "SELECT row_index, cpu, family, runs, median, kernel FROM "
                                 "cpu_summaries WHERE workload_suite = ? AND test_set = ? AND "
                                 "thread_mode = ? AND clock_mhz = -1 AND (kernel <> '') = "
                                 "(test_set = ? AND row_index = ?)";
    const auto add_test_params = [&](std::vector<sql_value> &params) {
        params.insert(params.end(), {q.workload_suite, std::int64_t{static_cast<int>(q.set)},
                                     std::int64_t{static_cast<int>(q.mode)},
                                     std::int64_t{static_cast<int>(kernel_figures[0].set)},
                                     std::int64_t{kernel_figures[0].row}});
    };
    std::vector<sql_value> params;
    std::string sql = model_cpus(q, params);
    if ((q.order == ranking_order::best || q.order == ranking_order::worst) && q.model.empty()) {
        // By the median: each test's first places read in the order of the ranked index, one
        // branch a test, instead of a window over every processor's row of every test. (With a
        // model's filter the branches measured slower than the window, which it keeps.)
        sql += "SELECT * FROM (";
        for (int row = 0; row < test_count; ++row) {
            const bool ascending = lower_is_better(tests[static_cast<std::size_t>(row)]) ==
                                   (q.order == ranking_order::best);
            sql += (row == 0 ? "" : " UNION ALL ") + ("SELECT * FROM (" + one_test) +
                   " AND row_index = ?";
            add_test_params(params);
            params.emplace_back(std::int64_t{row});
            sql += ranking_filter(q, params) + " ORDER BY median" + (ascending ? "" : " DESC") +
                   ", cpu, kernel LIMIT ?) AS test_" + std::to_string(row);
            params.emplace_back(std::int64_t{q.limit});
        }
        // The order again over the few rows kept: a union's own is no promise.
        sql += ") ranked ORDER BY row_index, " + order;
    } else {
        // Every test's ranking at once: the rows of one suite and thread mode, numbered within
        // each test in the order asked for.
        sql += "SELECT row_index, cpu, family, runs, median, kernel FROM (SELECT row_index, cpu, "
               "family, runs, median, kernel, ROW_NUMBER() OVER (PARTITION BY row_index ORDER BY " +
               order + ") AS place " + one_test.substr(one_test.find("FROM ")) +
               " AND row_index >= 0";
        add_test_params(params);
        sql += ranking_filter(q, params) + ") ranked WHERE place <= ? ORDER BY row_index, place";
        params.emplace_back(std::int64_t{q.limit});
    }
    lease db(*this);
    const sql_rows rows = db->query(sql, params);
    rankings out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto row = static_cast<std::size_t>(rows.integer(r, 0));
        if (row < out.size())
            out[row].push_back({rows.text(r, 1), rows.text(r, 2), rows.integer(r, 3),
                                rows.real(r, 4), rows.text(r, 5)});
    }
    return out;
}

std::vector<ranked_processor> result_store::rank_by_mean(const ranking_query &q)
{
    // A mean is better when larger, whatever the tests.
    std::string order;
    switch (q.order) {
    case ranking_order::best:
        order = "median DESC, cpu";
        break;
    case ranking_order::worst:
        order = "median, cpu";
        break;
    case ranking_order::most_runs:
        order = "runs DESC, cpu";
        break;
    case ranking_order::name:
        order = "cpu";
        break;
    }
    std::vector<sql_value> params;
    std::string sql = model_cpus(q, params);
    params.insert(params.end(), {q.workload_suite, std::int64_t{static_cast<int>(q.set)},
                                 std::int64_t{mean_row}, std::int64_t{static_cast<int>(q.mode)}});
    sql += "SELECT cpu, family, runs, median FROM cpu_summaries WHERE " + figure_columns_match() +
           " AND clock_mhz = -1 AND kernel = '' AND runs > 0" + ranking_filter(q, params) +
           " ORDER BY " + order + " LIMIT ?";
    params.emplace_back(std::int64_t{q.limit});
    lease db(*this);
    const sql_rows rows = db->query(sql, params);
    std::vector<ranked_processor> out;
    for (std::size_t r = 0; r < rows.size(); ++r)
        out.push_back({rows.text(r, 0), rows.text(r, 1), rows.integer(r, 2), rows.real(r, 3)});
    return out;
}
