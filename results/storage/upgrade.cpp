// What a migration's new columns need from the service's own code, for the results kept before
// it: values read from the texts, and the checks a newer service makes of every run.
#include <map>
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
                 {run_family(model, cpu), std::int64_t{clock_mhz(model, cpu)}, cpu, model});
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

// The kernel a verified run was stored with.
simd_kind kernel_named(const std::string &name)
{
    for (simd_kind k :
         {simd_kind::scalar, simd_kind::altivec, simd_kind::vsx, simd_kind::paired_single})
        if (name == simd_kind_name(k))
            return k;
    return simd_kind::scalar;
}

} // namespace

void apply_trust_checks(sql_connection &db, const outlier_rule &outliers)
{
    const std::int64_t now = now_milliseconds();
    // Every kept run, a page at a time, in the order it came: its work (the first of the same
    // work stays, a later one is a copy of it), the physical limits, the kernel its processor
    // can run, its means. The work is hashed afresh, as this service hashes it.
    db.run_script("UPDATE results SET work_hash = NULL");
    std::map<std::string, std::int64_t> work_of;
    for (std::int64_t after = 0;;) {
        const sql_rows rows = db.query("SELECT id, state, simd_kernel, document FROM results "
                                       "WHERE id > ? ORDER BY id LIMIT 500",
                                       {after});
        if (rows.empty())
            break;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const std::int64_t id = after = rows.integer(r, 0);
            submission f{};
            // A refused run's document may be gone: its verdict stands.
            if (read_submission(rows.text(r, 3), &f).status != 0)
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
            if (const limit_breach b = kernel_breach(f.cpu, kernel_named(rows.text(r, 2)));
                !b.reason.empty()) {
                reject(db, id, b.row, b.reason, now);
                continue;
            }
            const run_means m = means_of(f);
            db.query("UPDATE results SET mean_all = ?, mean_raw_multicore = ?, "
                     "mean_raw_singlecore = ?, mean_real_multicore = ?, "
                     "mean_real_singlecore = ? WHERE id = ?",
                     {m.all, m.of[0][0], m.of[0][1], m.of[1][0], m.of[1][1], id});
        }
    }
    judge_outliers_again(db, outliers);
}
