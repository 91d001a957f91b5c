// What a migration's new columns need from the service's own code, for the results kept before
// it: values read from the texts, and the checks a newer service makes of every run.
#include <map>
#include <optional>
#include <vector>

#include "results/storage/store.h"
#include "results/storage/store_sql.h"
#include "results/verification/limits.h"
#include "results/view/machine.h"
#include "results/view/means.h"

void backfill_machine_fields(sql_connection &db)
{
    // One update per pair of texts, not per result.
    const sql_rows pairs = db.query("SELECT DISTINCT cpu, model FROM results");
    for (std::size_t r = 0; r < pairs.size(); ++r) {
        const std::string &cpu = pairs.text(r, 0), &model = pairs.text(r, 1);
        db.query("UPDATE results SET family = ?, clock_mhz = ? WHERE cpu = ? AND model = ?",
                 {processor_family(cpu), std::int64_t{clock_mhz(model, cpu)}, cpu, model});
    }
    db.run_script("UPDATE figures SET clock_mhz = (SELECT r.clock_mhz FROM results r "
                  "WHERE r.id = figures.result_id)");
}

void backfill_model_ids(sql_connection &db)
{
    const sql_rows pairs = db.query("SELECT DISTINCT cpu, model FROM results");
    for (std::size_t r = 0; r < pairs.size(); ++r) {
        const std::string &cpu = pairs.text(r, 0), &model = pairs.text(r, 1);
        db.query("UPDATE results SET model_id = ? WHERE cpu = ? AND model = ?",
                 {model_identifier(model, cpu), cpu, model});
    }
}

namespace {

// Takes a result out of the rankings and the queue, rejected for `reason`.
void reject(sql_connection &db, std::int64_t id, const std::string &row, const std::string &reason,
            std::int64_t now_ms)
{
    db.query("UPDATE results SET state = 'rejected', simd_kernel = '', verdict_row = ?, "
             "verdict_reason = ?, verified_ms = ?, outlier_factor = 0 WHERE id = ?",
             {row, reason, now_ms, id});
    db.query("DELETE FROM figures WHERE result_id = ?", {id});
    db.query("DELETE FROM verification_jobs WHERE result_id = ?", {id});
}

} // namespace

void apply_trust_checks(sql_connection &db, const outlier_rule &outliers)
{
    const std::int64_t now = now_milliseconds();
    // Every kept run, a page at a time: its work, the physical limits, its means.
    std::map<std::string, std::int64_t> work_of;
    std::vector<std::int64_t> verified;
    for (std::int64_t after = 0;;) {
        const sql_rows rows = db.query("SELECT id, state, document FROM results WHERE id > ? "
                                       "ORDER BY id LIMIT 500",
                                       {after});
        if (rows.empty())
            break;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const std::int64_t id = after = rows.integer(r, 0);
            submission f{};
            if (read_submission(rows.text(r, 2), &f).status != 0)
                continue;
            const std::string work = work_hash_of(f);
            if (const auto kept = work_of.find(work); kept != work_of.end()) {
                reject(db, id, "",
                       "the measurements of this run are those of run " +
                           std::to_string(kept->second),
                       now);
                continue;
            }
            work_of.emplace(work, id);
            db.query("UPDATE results SET work_hash = ? WHERE id = ?", {sql_bytes{work}, id});
            if (const limit_breach b = physical_limit_breach(f, clock_mhz(f.model, f.cpu));
                !b.reason.empty()) {
                reject(db, id, b.row, b.reason, now);
                continue;
            }
            if (rows.text(r, 1) != "verified")
                continue;
            const run_means m = means_of(f);
            db.query("UPDATE results SET mean_all = ?, mean_raw_multicore = ?, "
                     "mean_raw_singlecore = ?, mean_real_multicore = ?, "
                     "mean_real_singlecore = ? WHERE id = ?",
                     {m.all, m.of[0][0], m.of[0][1], m.of[1][0], m.of[1][1], id});
            verified.push_back(id);
        }
    }
    // Outliers against everything their family kept, in the order they came.
    for (std::int64_t id : verified) {
        const std::optional<result_row> r = [&]() -> std::optional<result_row> {
            const sql_rows rows = db.query("SELECT workload_suite, cpu, model, mean_all FROM "
                                           "results WHERE id = ?",
                                           {id});
            if (rows.empty())
                return std::nullopt;
            result_row row;
            row.fields.workload_suite = rows.text(0, 0);
            row.fields.cpu = rows.text(0, 1);
            row.fields.model = rows.text(0, 2);
            row.means.all = rows.real(0, 3);
            return row;
        }();
        db.query("UPDATE results SET outlier_factor = -1 WHERE id = ?", {id}); // not its own peer
        const double factor = r ? outlier_factor(db, r->fields, r->means.all, outliers) : 0.0;
        db.query("UPDATE results SET outlier_factor = ? WHERE id = ?", {factor, id});
        if (factor != 0.0)
            db.query("DELETE FROM figures WHERE result_id = ?", {id});
    }
}
