// The figures gathered for the pages: each processor's spread and the percentile points, kept
// beside the figures so that no page reads more than a few rows of them.
#include <map>

#include "results/storage/store.h"
#include "results/storage/store_sql.h"
#include "results/verification/row_facts.h"
#include "results/view/machine.h"

namespace {

// How `column` spreads over the rows `from` (a FROM and WHERE clause with `params`): the count
// and ends in one statement, then the two values around each quartile straight from an index.
spread measure_column(sql_connection &db, const std::string &column, const std::string &from,
                      const std::vector<sql_value> &params)
{
    const sql_rows counted =
        db.query("SELECT COUNT(*), MIN(" + column + "), MAX(" + column + ") " + from, params);
    spread s;
    s.runs = counted.integer(0, 0);
    if (s.runs == 0)
        return s;
    s.minimum = counted.real(0, 1);
    s.maximum = counted.real(0, 2);
    auto at = [&](double p) {
        const rank_position r = position_of(p, s.runs);
        std::vector<sql_value> ranked = params;
        ranked.emplace_back(r.lower);
        const sql_rows v = db.query(
            "SELECT " + column + " " + from + " ORDER BY " + column + " LIMIT 2 OFFSET ?", ranked);
        return interpolate(v.real(0, 0), v.real(v.size() - 1, 0), r.fraction);
    };
    s.lower_quartile = at(0.25);
    s.median = at(0.5);
    s.upper_quartile = at(0.75);
    return s;
}

// One figure over the verified runs of a processor with this clock (-1: any).
spread measure(sql_connection &db, const std::string &workload_suite, const std::string &cpu,
               int clock, figure_key figure)
{
    std::vector<sql_value> params = figure_match_values(workload_suite, figure);
    params.emplace_back(cpu);
    std::string from = "FROM figures WHERE " + figure_columns_match() + " AND cpu = ?";
    if (clock >= 0) {
        from += " AND clock_mhz = ?";
        params.emplace_back(std::int64_t{clock});
    }
    return measure_column(db, "value", from, params);
}

// A figure's spread in a summary, under its key.
struct keyed_spread {
    figure_key key;
    spread s;
};
using spreads = std::vector<keyed_spread>;

// One suite and thread mode's geometric means over the processor's counted runs (every run with
// this clock; -1: any), kept as row mean_row of its summary.
spread measure_means(sql_connection &db, const std::string &workload_suite, const std::string &cpu,
                     int clock, test_set set, thread_mode mode)
{
    const std::string column =
        std::string("mean_") + test_set_name(set) + "_" + thread_mode_name(mode);
    std::string from = "FROM results WHERE workload_suite = ? AND cpu = ? AND " +
                       counted_in_medians() + " AND " + column + " > 0";
    std::vector<sql_value> params = {workload_suite, cpu};
    if (clock >= 0) {
        from += " AND clock_mhz = ?";
        params.emplace_back(std::int64_t{clock});
    }
    return measure_column(db, column, from, params);
}

// The 44 figures' spreads, then the 4 means' in the order of mean_keys.
spreads measure_group(sql_connection &db, const std::string &workload_suite, const std::string &cpu,
                      int clock)
{
    spreads out;
    for (int i = 0; i < figure_count; ++i)
        out.push_back({figure_at(i), measure(db, workload_suite, cpu, clock, figure_at(i))});
    for (const figure_key &k : mean_keys())
        out.push_back({k, measure_means(db, workload_suite, cpu, clock, k.set, k.mode)});
    return out;
}

// Each kernel that the processor's ranked runs ran, with its spreads of the kernel's figures.
struct kernel_group {
    std::string kernel;
    spreads figures;
};
std::vector<kernel_group> measure_kernels(sql_connection &db, const std::string &workload_suite,
                                          const std::string &cpu)
{
    const std::string from = "FROM figures f JOIN results r ON r.id = f.result_id WHERE " +
                             figure_columns_match("f.") + " AND f.cpu = ?";
    std::vector<sql_value> params = figure_match_values(workload_suite, kernel_figures[0]);
    params.emplace_back(cpu);
    const sql_rows kernels =
        db.query("SELECT DISTINCT r.simd_kernel " + from + " ORDER BY 1", params);
    std::vector<kernel_group> out;
    for (std::size_t r = 0; r < kernels.size(); ++r) {
        out.push_back({kernels.text(r, 0), {}});
        for (const figure_key &k : kernel_figures) {
            std::vector<sql_value> values = figure_match_values(workload_suite, k);
            values.insert(values.end(), {cpu, out.back().kernel});
            out.back().figures.push_back(
                {k, measure_column(db, "f.value", from + " AND r.simd_kernel = ?", values)});
        }
    }
    return out;
}

// Writes one group of a processor's summary (kernel "": its runs whatever their kernel), or
// removes it when it counts no run.
void write_group(sql_connection &db, const std::string &workload_suite, const std::string &cpu,
                 int clock, const std::string &kernel, const spreads &figures)
{
    if (figures.empty() || figures[0].s.runs == 0) {
        db.query("DELETE FROM cpu_summaries WHERE workload_suite = ? AND cpu = ? AND "
                 "clock_mhz = ? AND kernel = ?",
                 {workload_suite, cpu, std::int64_t{clock}, kernel});
        return;
    }
    std::string sql = "INSERT INTO cpu_summaries (workload_suite, cpu, clock_mhz, test_set, "
                      "row_index, thread_mode, kernel, family, runs, minimum, lower_quartile, "
                      "median, upper_quartile, maximum) VALUES ";
    std::vector<sql_value> params;
    const std::string family = processor_family(cpu);
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const spread &s = figures[i].s;
        sql += i == 0 ? "" : ", ";
        sql += "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
        params.insert(params.end(), {workload_suite, cpu, std::int64_t{clock}});
        for (sql_value &v : figure_key_values(figures[i].key))
            params.push_back(std::move(v));
        params.insert(params.end(), {kernel, family, s.runs, s.minimum, s.lower_quartile, s.median,
                                     s.upper_quartile, s.maximum});
    }
    sql += " ON CONFLICT (workload_suite, cpu, clock_mhz, test_set, thread_mode, row_index, "
           "kernel) DO UPDATE SET family = excluded.family, runs = excluded.runs, minimum = "
           "excluded.minimum, lower_quartile = excluded.lower_quartile, median = excluded.median, "
           "upper_quartile = excluded.upper_quartile, maximum = excluded.maximum";
    db.query(sql, params);
}

// The kernels' groups of a processor's summary, in place of those written before.
void write_kernels(sql_connection &db, const std::string &workload_suite, const std::string &cpu,
                   const std::vector<kernel_group> &kernels)
{
    db.query("DELETE FROM cpu_summaries WHERE workload_suite = ? AND cpu = ? AND kernel <> ''",
             {workload_suite, cpu});
    for (const kernel_group &g : kernels)
        write_group(db, workload_suite, cpu, -1, g.kernel, g.figures);
}

// Every verified value of each figure of a suite, sorted, made into percentile points.
std::vector<std::vector<double>> measure_points(sql_connection &db,
                                                const std::string &workload_suite)
{
    std::vector<std::vector<double>> out;
    for (int i = 0; i < figure_count; ++i) {
        const sql_rows rows = db.query("SELECT value FROM figures WHERE " + figure_columns_match() +
                                           " ORDER BY value",
                                       figure_match_values(workload_suite, figure_at(i)));
        std::vector<double> values;
        values.reserve(rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r)
            values.push_back(rows.real(r, 0));
        out.push_back(percentile_points(values));
    }
    return out;
}

void write_points(sql_connection &db, const std::string &workload_suite, std::int64_t runs,
                  const std::vector<std::vector<double>> &points, std::int64_t now_ms)
{
    std::string sql = "INSERT INTO figure_quantiles (workload_suite, test_set, row_index, "
                      "thread_mode, runs, computed_ms, points) VALUES ";
    std::vector<sql_value> params;
    for (int i = 0; i < figure_count; ++i) {
        sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?)";
        for (sql_value &v : figure_match_values(workload_suite, figure_at(i)))
            params.push_back(std::move(v));
        params.insert(params.end(),
                      {runs, now_ms, sql_bytes{points_bytes(points[static_cast<std::size_t>(i)])}});
    }
    sql += " ON CONFLICT (workload_suite, test_set, thread_mode, row_index) DO UPDATE SET "
           "runs = excluded.runs, computed_ms = excluded.computed_ms, points = excluded.points";
    db.query(sql, params);
}

std::int64_t last_action(sql_connection &db)
{
    return db.query("SELECT COALESCE(MAX(id), 0) FROM operator_actions").integer(0, 0);
}

std::int64_t verified_runs(sql_connection &db, const std::string &workload_suite)
{
    return db
        .query("SELECT COUNT(*) FROM figures WHERE " + figure_columns_match(),
               figure_match_values(workload_suite, figure_at(0)))
        .integer(0, 0);
}

} // namespace

void result_store::summarise(sql_connection &db, const std::string &workload_suite,
                             const std::string &cpu, const std::vector<int> &clocks, bool exclusive)
{
    if (postgres_ || exclusive) {
        // Whoever takes the lock second measures after the first has committed, so the last
        // summary written counts every run (READ COMMITTED: each statement sees the latest).
        // SQLite, for the operator's command: measured under the write lock, so that no verdict
        // of the service falls between the measurement and the write.
        transaction t(db);
        if (postgres_)
            db.query("SELECT pg_advisory_xact_lock(?)", {summary_lock(workload_suite, cpu)});
        for (int clock : clocks)
            write_group(db, workload_suite, cpu, clock, "",
                        measure_group(db, workload_suite, cpu, clock));
        write_kernels(db, workload_suite, cpu, measure_kernels(db, workload_suite, cpu));
        t.commit();
        return;
    }
    // SQLite: measured from one snapshot outside the write lock, so that submissions are not
    // held up; written in turn, so that a later measurement is never overwritten by an earlier.
    std::lock_guard lock(summaries_mutex_);
    std::vector<spreads> measured;
    std::vector<kernel_group> kernels;
    std::int64_t actions = 0;
    {
        transaction snapshot(db, transaction::read);
        actions = last_action(db);
        for (int clock : clocks)
            measured.push_back(measure_group(db, workload_suite, cpu, clock));
        kernels = measure_kernels(db, workload_suite, cpu);
        snapshot.commit();
    }
    transaction t(db);
    // The operator's command, another process, may have withdrawn or restored a run since the
    // snapshot, and written its summaries: measured again under the lock, so as not to undo it.
    if (last_action(db) != actions)
        for (std::size_t i = 0; i < clocks.size(); ++i)
            measured[i] = measure_group(db, workload_suite, cpu, clocks[i]);
    for (std::size_t i = 0; i < clocks.size(); ++i)
        write_group(db, workload_suite, cpu, clocks[i], "", measured[i]);
    write_kernels(db, workload_suite, cpu, kernels);
    t.commit();
}

void result_store::summarise_processor(int number, const submission &fields)
{
    summarise(*worker(number).db, fields.workload_suite, fields.cpu,
              {-1, static_cast<int>(clock_of(fields))});
}

void result_store::rebuild_aggregates(sql_connection &db)
{
    db.run_script("DELETE FROM cpu_summaries; DELETE FROM figure_quantiles");
    for (const std::string &suite : known_workload_suites()) {
        const sql_rows groups = db.query("SELECT DISTINCT cpu, clock_mhz FROM figures WHERE " +
                                             figure_columns_match() + " ORDER BY cpu, clock_mhz",
                                         figure_match_values(suite, figure_at(0)));
        for (std::size_t r = 0; r < groups.size();) {
            const std::string cpu = groups.text(r, 0);
            std::vector<int> clocks = {-1};
            for (; r < groups.size() && groups.text(r, 0) == cpu; ++r)
                clocks.push_back(static_cast<int>(groups.integer(r, 1)));
            for (int clock : clocks)
                write_group(db, suite, cpu, clock, "", measure_group(db, suite, cpu, clock));
            write_kernels(db, suite, cpu, measure_kernels(db, suite, cpu));
        }
        const std::int64_t runs = verified_runs(db, suite);
        if (runs > 0)
            write_points(db, suite, runs, measure_points(db, suite), now_milliseconds());
    }
}

void result_store::rebuild_aggregates()
{
    lease db(*this);
    transaction t(*db);
    if (postgres_)
        db->query("SELECT pg_advisory_xact_lock(?)", {schema_lock});
    rebuild_aggregates(*db);
    t.commit();
}

void result_store::refresh_figure_points(bool force, std::int64_t max_age_ms)
{
    lease db(*this);
    for (const std::string &suite : known_workload_suites()) {
        const std::int64_t now = now_milliseconds();
        const std::int64_t runs = verified_runs(*db, suite);
        const sql_rows kept = db->query("SELECT runs, computed_ms FROM figure_quantiles WHERE " +
                                            figure_columns_match(),
                                        figure_match_values(suite, figure_at(0)));
        const std::int64_t kept_runs = kept.empty() ? 0 : kept.integer(0, 0);
        const std::int64_t age = kept.empty() ? now : now - kept.integer(0, 1);
        // Up to quantile_points runs the shares are counted from the figures themselves
        // (shares_beaten), so nothing is written for every verdict while a suite is small.
        const bool stale = runs != kept_runs && (runs * 100 >= kept_runs * 101 ||
                                                 runs * 100 <= kept_runs * 99 || age >= max_age_ms);
        if (runs <= quantile_points || (!force && !stale))
            continue;
        const auto points = measure_points(*db, suite);
        transaction t(*db);
        // Instances that find the work taken leave it: the points are the same.
        if (!postgres_ ||
            db->query("SELECT CASE WHEN pg_try_advisory_xact_lock(?) THEN 1 ELSE 0 END",
                      {summary_lock(suite, "")})
                    .integer(0, 0) != 0)
            write_points(*db, suite, runs, points, now);
        t.commit();
    }
}

std::optional<processor_summary> result_store::find_processor(const std::string &workload_suite,
                                                              const std::string &cpu)
{
    lease db(*this);
    const sql_rows rows =
        db->query("SELECT clock_mhz, test_set, row_index, thread_mode, family, runs, minimum, "
                  "lower_quartile, median, upper_quartile, maximum FROM cpu_summaries "
                  "WHERE workload_suite = ? AND cpu = ? AND row_index >= 0 AND kernel = '' "
                  "ORDER BY clock_mhz",
                  {workload_suite, cpu});
    if (rows.empty())
        return std::nullopt;
    processor_summary out;
    out.cpu = cpu;
    out.family = rows.text(0, 4);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const int clock = static_cast<int>(rows.integer(r, 0));
        if (out.groups.empty() || out.groups.back().clock_mhz != clock)
            out.groups.push_back({clock, 0, {}});
        spread_group &g = out.groups.back();
        spread &s = g.figures[figure_index(figure_key_in(rows, r, 1))];
        s.runs = rows.integer(r, 5);
        s.minimum = rows.real(r, 6);
        s.lower_quartile = rows.real(r, 7);
        s.median = rows.real(r, 8);
        s.upper_quartile = rows.real(r, 9);
        s.maximum = rows.real(r, 10);
        g.runs = std::max(g.runs, s.runs);
    }
    if (out.groups.front().clock_mhz != -1)
        return std::nullopt;
    return out;
}

std::array<double, figure_count> result_store::shares_beaten(const submission &run)
{
    std::array<double, figure_count> shares;
    shares.fill(-1.0);
    lease db(*this);
    // Counted only as far as it decides where the shares come from: every page of a run asks.
    std::vector<sql_value> first = figure_match_values(run.workload_suite, figure_at(0));
    first.emplace_back(quantile_points + 1);
    const std::int64_t runs = db->query("SELECT COUNT(*) FROM (SELECT 1 FROM figures WHERE " +
                                            figure_columns_match() + " LIMIT ?) AS ranked",
                                        first)
                                  .integer(0, 0);
    if (runs == 0)
        return shares;
    if (runs > quantile_points) {
        const std::shared_ptr<const figure_points> points =
            recent_figure_points(run.workload_suite);
        for (int i = 0; i < figure_count; ++i)
            if (!points->points[i].empty())
                shares[i] = share_beaten(points->points[i], run.results[i].display_metric,
                                         lower_is_better(tests[figure_at(i).row]));
        return shares;
    }
    // One statement: for each figure, the ranked figures worse than the run's.
    std::string sql = "SELECT ";
    std::vector<sql_value> params;
    for (int i = 0; i < figure_count; ++i) {
        const figure_key k = figure_at(i);
        sql += std::string(i == 0 ? "" : ", ") + "(SELECT COUNT(*) FROM figures WHERE " +
               figure_columns_match() +
               (lower_is_better(tests[k.row]) ? " AND value > ?)" : " AND value < ?)");
        for (sql_value &v : figure_match_values(run.workload_suite, k))
            params.push_back(std::move(v));
        params.emplace_back(run.results[i].display_metric);
    }
    const sql_rows counted = db->query(sql, params);
    for (int i = 0; i < figure_count; ++i)
        shares[i] = static_cast<double>(counted.integer(0, static_cast<std::size_t>(i))) /
                    static_cast<double>(runs);
    return shares;
}

figure_points result_store::find_figure_points(const std::string &workload_suite)
{
    lease db(*this);
    const sql_rows rows = db->query("SELECT test_set, row_index, thread_mode, runs, points FROM "
                                    "figure_quantiles WHERE workload_suite = ?",
                                    {workload_suite});
    figure_points out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const int i = figure_index(figure_key_in(rows, r, 0));
        out.runs[i] = rows.integer(r, 3);
        out.points[i] = points_from_bytes(rows.text(r, 4));
    }
    return out;
}

std::shared_ptr<const figure_points>
result_store::recent_figure_points(const std::string &workload_suite)
{
    const std::int64_t now = now_milliseconds();
    {
        std::lock_guard lock(points_mutex_);
        const auto it = points_read_.find(workload_suite);
        if (it != points_read_.end() && now - it->second.read_ms < points_reuse_ms)
            return it->second.points;
    }
    auto points = std::make_shared<const figure_points>(find_figure_points(workload_suite));
    std::lock_guard lock(points_mutex_);
    points_read_[workload_suite] = {now, points};
    return points;
}
