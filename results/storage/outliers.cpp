// Outliers: verified runs far from what their family's clients measure. Each client (an address,
// an IPv6 /64, as the rate limit sees it) counts once, by the median of its own runs, so that many
// runs from one client move the median no more than one run does; nothing is judged before
// enough clients have runs; and a run is judged against its family as a whole as well as against
// the runs of the clock its texts state, so that stating a clock opens no group of its own.
#include <map>
#include <set>
#include <tuple>

#include "results/storage/store.h"
#include "results/storage/store_sql.h"
#include "results/view/machine.h"
#include "results/view/statistics.h"

std::string counted_in_medians(const char *alias)
{
    const std::string a = alias;
    return a + "state = 'verified' AND " + a + "outlier_factor = 0 AND " + a + "withdrawn_ms IS NULL";
}

namespace {

// The runs a run is judged against: its family's (clock 0) or those of one clock of its family.
struct outlier_group {
    std::string workload_suite;
    std::string family;
    std::int64_t clock_mhz = 0;
    auto operator<=>(const outlier_group &) const = default;
};

// The median over the group's clients of each client's median mean; 0 when fewer than
// `least_clients` clients have counted runs in it.
double clients_median(sql_connection &db, const outlier_group &g, std::int64_t least_clients)
{
    std::string where =
        "workload_suite = ? AND family = ? AND mean_all > 0 AND " + counted_in_medians();
    std::vector<sql_value> params = {g.workload_suite, g.family};
    if (g.clock_mhz > 0) {
        where += " AND clock_mhz = ?";
        params.emplace_back(g.clock_mhz);
    }
    // A client's median: the middle run, or the mean of the middle two.
    const sql_rows medians = db.query(
        "WITH counted AS (SELECT client_hash, mean_all, ROW_NUMBER() OVER (PARTITION BY "
        "client_hash ORDER BY mean_all) AS place, COUNT(*) OVER (PARTITION BY client_hash) AS "
        "runs FROM results WHERE " +
            where +
            ") SELECT AVG(mean_all) FROM counted WHERE place IN ((runs + 1) / 2, (runs + 2) / 2) "
            "GROUP BY client_hash ORDER BY 1",
        params);
    const auto clients = static_cast<std::int64_t>(medians.size());
    if (clients == 0 || clients < least_clients)
        return 0.0;
    const rank_position middle = position_of(0.5, clients);
    const auto lower = static_cast<std::size_t>(middle.lower);
    const std::size_t upper = std::min(lower + 1, medians.size() - 1);
    return interpolate(medians.real(lower, 0), medians.real(upper, 0), middle.fraction);
}

// The run's mean over the median when that lies beyond the rule's band; 0 when it does not, or
// when there is no median to judge against.
double factor_against(double mean, double median, const outlier_rule &rule)
{
    if (!(median > 0.0))
        return 0.0;
    const double factor = mean / median;
    return factor > rule.above || factor * rule.below < 1.0 ? factor : 0.0;
}

// Of two factors (0: none), the one further from 1.
double further(double a, double b)
{
    auto distance = [](double f) { return f == 0.0 ? 0.0 : f > 1.0 ? f : 1.0 / f; };
    return distance(b) > distance(a) ? b : a;
}

} // namespace

double outlier_factor(sql_connection &db, const submission &fields, double mean,
                      const outlier_rule &rule)
{
    if (!(mean > 0.0))
        return 0.0;
    const outlier_group family = {fields.workload_suite, run_family(fields.model, fields.cpu), 0};
    double factor = factor_against(mean, clients_median(db, family, rule.clients), rule);
    if (const std::int64_t clock = clock_of(fields); clock > 0) {
        outlier_group stated = family;
        stated.clock_mhz = clock;
        factor =
            further(factor, factor_against(mean, clients_median(db, stated, rule.clients), rule));
    }
    return factor;
}

void judge_outliers_again(sql_connection &db, const outlier_rule &rule)
{
    // Every verified run counts, whatever it was judged before.
    std::set<std::int64_t> were_outliers;
    {
        const sql_rows rows =
            db.query("SELECT id FROM results WHERE state = 'verified' AND outlier_factor <> 0");
        for (std::size_t r = 0; r < rows.size(); ++r)
            were_outliers.insert(rows.integer(r, 0));
    }
    db.run_script("UPDATE results SET outlier_factor = 0 WHERE state = 'verified'");

    const sql_rows runs = db.query("SELECT id, workload_suite, family, clock_mhz, mean_all FROM "
                                   "results WHERE state = 'verified' AND mean_all > 0");
    std::map<outlier_group, double> medians;
    auto median_of = [&](const outlier_group &g) {
        auto it = medians.find(g);
        if (it == medians.end())
            it = medians.emplace(g, clients_median(db, g, rule.clients)).first;
        return it->second;
    };
    std::map<std::int64_t, double> factors;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        outlier_group g = {runs.text(r, 1), runs.text(r, 2), 0};
        const double mean = runs.real(r, 4);
        double factor = factor_against(mean, median_of(g), rule);
        if ((g.clock_mhz = runs.integer(r, 3)) > 0)
            factor = further(factor, factor_against(mean, median_of(g), rule));
        factors.emplace(runs.integer(r, 0), factor);
    }
    for (const auto &[id, factor] : factors) {
        if (factor != 0.0) {
            db.query("UPDATE results SET outlier_factor = ? WHERE id = ?", {factor, id});
            db.query("DELETE FROM figures WHERE result_id = ?", {id});
        } else if (were_outliers.count(id) != 0) {
            // An outlier no longer: ranked again.
            const sql_rows kept = db.query("SELECT document FROM results WHERE id = ?", {id});
            submission fields{};
            if (read_submission(kept.text(0, 0), &fields).status == 0)
                rank_figures(db, id, fields);
        }
    }
}
