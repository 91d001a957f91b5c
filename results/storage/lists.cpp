// The lists of results that pages and the API read: by a ranked figure, newest or oldest first
// under filters, and a model's runs.
#include <optional>

#include "results/storage/columns.h"
#include "results/storage/store.h"
#include "results/storage/store_sql.h"
#include "results/view/machine.h"

namespace {

// The most processor names that a filter by part of a name reads one by one (more: the results
// are read in order and the names matched as they come).
constexpr std::int64_t name_arms_max = 64;

// " AND r.<column> = ?" for each filter of a list of results that is given, but the text's.
std::string list_filters(const result_query &q, const char *alias, std::vector<sql_value> &params)
{
    const std::string a = alias;
    std::string sql;
    if (!q.cpu.empty()) {
        sql += " AND " + a + "cpu = ?";
        params.emplace_back(q.cpu);
    }
    if (!q.family.empty()) {
        // Beside a model, the family is checked on the model's runs: written as an expression,
        // it offers no index that SQLite could walk instead (every run of the family, for a
        // model that has none of them).
        sql += q.model.empty() ? " AND " + a + "family = ?" : " AND (" + a + "family || '') = ?";
        params.emplace_back(q.family);
    }
    if (!q.model.empty()) {
        sql += " AND " + a + "model_id = ?";
        params.emplace_back(q.model);
    }
    if (q.state) {
        sql += " AND " + a + "state = ?";
        params.emplace_back(std::string(verify_state_name(*q.state)));
    }
    if (q.withdrawn)
        sql += " AND " + a + "withdrawn_ms IS NOT NULL";
    else if (q.state)
        sql += " AND " + a + "withdrawn_ms IS NULL";
    if (q.after) {
        sql += q.order != result_order::oldest ? " AND " + a + "id < ?" : " AND " + a + "id > ?";
        params.emplace_back(q.after_id);
    }
    return sql;
}

} // namespace

// The ids of a page of results whose processor is one of `names`: each name's first `limit` from
// its own index range, then the first `limit` of those.
std::vector<std::int64_t> result_store::newest_by_name(sql_connection &db, const result_query &q,
                                                       const std::vector<std::string> &names)
{
    const char *order = q.order != result_order::oldest ? " ORDER BY id DESC" : " ORDER BY id";
    std::string sql;
    std::vector<sql_value> params;
    for (std::size_t i = 0; i < names.size(); ++i) {
        sql += i == 0 ? "" : " UNION ALL ";
        sql += "SELECT id FROM (SELECT id FROM results WHERE cpu = ? AND workload_suite = ?";
        params.emplace_back(names[i]);
        params.emplace_back(q.workload_suite);
        sql += list_filters(q, "", params) + order + " LIMIT ?) AS name" + std::to_string(i);
        params.emplace_back(std::int64_t{q.limit});
    }
    params.emplace_back(std::int64_t{q.limit});
    const sql_rows rows = db.query(sql + order + " LIMIT ?", params);
    std::vector<std::int64_t> ids;
    for (std::size_t r = 0; r < rows.size(); ++r)
        ids.push_back(rows.integer(r, 0));
    return ids;
}

std::vector<result_row> result_store::list_results(const result_query &q)
{
    std::string sql;
    std::vector<sql_value> params;
    const bool by_figure =
        q.order == result_order::figure_ascending || q.order == result_order::figure_descending;
    if (by_figure && q.figure) {
        // Ranked figures exist for verified results only; the index gives their order.
        const bool descending = q.order == result_order::figure_descending;
        sql = "SELECT " + result_select_list() +
              ", f.value FROM figures f JOIN results r ON r.id = f.result_id WHERE " +
              figure_columns_match("f.");
        params = figure_match_values(q.workload_suite, *q.figure);
        if (!q.cpu.empty()) {
            sql += " AND f.cpu = ?";
            params.emplace_back(q.cpu);
        }
        if (!q.model.empty()) {
            sql += " AND r.model_id = ?";
            params.emplace_back(q.model);
        }
        if (q.after) {
            sql += descending ? " AND (f.value, f.result_id) < (?, ?)"
                              : " AND (f.value, f.result_id) > (?, ?)";
            params.emplace_back(q.after_value);
            params.emplace_back(q.after_id);
        }
        sql += descending ? " ORDER BY f.value DESC, f.result_id DESC"
                          : " ORDER BY f.value, f.result_id";
    } else {
        // A part of a name, or a family beside a model: the few names that hold it (a family is a
        // name's own, processor_family), then those names' runs, rather than every run's name.
        result_query by_name = q;
        std::vector<std::string> matched;
        bool named = false;
        if (q.cpu.empty() && (!q.text.empty() || (!q.family.empty() && !q.model.empty()))) {
            lease db(*this);
            const sql_rows names = db->query("SELECT cpu FROM processor_names WHERE " +
                                                 processor_text_match() + " ORDER BY cpu LIMIT ?",
                                             {processor_text_pattern(q.text), name_arms_max + 1});
            named = static_cast<std::int64_t>(names.size()) <= name_arms_max;
            for (std::size_t r = 0; named && r < names.size(); ++r)
                if (q.family.empty() || processor_family(names.text(r, 0)) == q.family)
                    matched.push_back(names.text(r, 0));
            if (named && matched.empty())
                return {};
            if (named && q.model.empty())
                return find_results(newest_by_name(*db, q, matched));
            if (named) { // the model's runs of these names, from its index alone
                by_name.text.clear();
                by_name.family.clear();
            }
        }
        sql = "SELECT " + result_select_list() + ", 0.0 FROM results r WHERE r.workload_suite = ?";
        params = {q.workload_suite};
        if (!by_name.text.empty()) {
            sql += " AND " + processor_text_match("r.");
            params.emplace_back(processor_text_pattern(q.text));
        }
        for (std::size_t i = 0; i < matched.size(); ++i) {
            sql += i == 0 ? " AND r.cpu IN (?" : ", ?";
            params.emplace_back(matched[i]);
        }
        sql += matched.empty() ? "" : ")";
        sql += list_filters(by_name, "r.", params);
        sql += q.order != result_order::oldest ? " ORDER BY r.id DESC" : " ORDER BY r.id";
    }
    sql += " LIMIT ?";
    params.emplace_back(std::int64_t{q.limit});

    lease db(*this);
    const sql_rows rows = db->query(sql, params);
    std::vector<result_row> out;
    out.reserve(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        out.push_back(decode_result(rows, r));
        out.back().sort_value = rows.real(r, result_select_count());
    }
    return out;
}

std::vector<model_run> result_store::model_runs(const std::string &workload_suite,
                                                const std::string &model, test_set set,
                                                thread_mode mode)
{
    const std::string mean =
        std::string("mean_") + test_set_name(set) + "_" + thread_mode_name(mode);
    lease db(*this);
    const sql_rows rows =
        db->query("SELECT id, cpu, clock_mhz, outlier_factor, " + mean +
                      " FROM results WHERE workload_suite = ? AND state = 'verified' AND "
                      "withdrawn_ms IS NULL AND model_id = ?",
                  {workload_suite, model});
    std::vector<model_run> out(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r)
        out[r] = {rows.integer(r, 0), rows.text(r, 1), static_cast<int>(rows.integer(r, 2)),
                  rows.real(r, 3), rows.real(r, 4)};
    return out;
}
