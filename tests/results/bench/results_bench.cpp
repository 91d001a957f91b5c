// Helpers for the results service's benchmarks (service_bench.py drives them):
//
//   results_bench g4-document FILE        a run of a 1 GHz G4 (one thread, AltiVec), true checksums
//   results_bench verify-cost FILE [N]    CPU-seconds to verify a document, median of N (3)
//   results_bench populate DB COUNT       COUNT stored runs of some 60 processors, 90 % verified;
//                                         the claim code of the Nth (from 0) is N in 32 hex digits
//   results_bench verdicts DB COUNT N     COUNT runs given verdicts one by one, every Nth
//                                         rejected; then what `storage` prints
//   results_bench storage DB COUNT        the database's size per run, before and after the
//                                         rejected runs' documents are dropped
//   results_bench headroom FILE...        how far below the physical limits each document sits
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "harness/catalogue.h"
#include "harness/runner.h"
#include "results/intake/digest.h"
#include "results/storage/store.h"
#include "results/verification/limits.h"
#include "results/verification/verify.h"
#include "results/view/machine.h"
#include "results/view/means.h"
#include "submit/result_document.h"
#include "sysinfo/background.h"

#include "../documents.h"
#include "../sample_runs.h"

namespace {

// Per-thread rates of a 1 GHz PowerPC 7447A (AltiVec, 512 KiB L2, software square root), in
// millions of work units a second, estimated from the cycles one unit of each loop takes there:
//   native integer  12 cycles a step of 16 ops (multiply latency 4 on the critical path)
//   wide integer    250 cycles a step: two calls of __udivdi3 and four 64-bit multiplies
//   floating point  500 cycles a step: two library square roots and two divides in series
//   primes          15 cycles a candidate (a 2 MB sieve against a 512 KiB L2)
//   extended        RAW: 4 cycles an AltiVec pass (4 dependent one-cycle vector ops);
//                   REAL: 10 cycles a step of the eight-lane mix (28 integer ops, 3 units)
//   compression     12 cycles a byte; encryption 14 cycles a byte (scalar ChaCha20)
//   physics         260 cycles a pair (library square root, divide, 20 flops)
//   sorting         40 cycles a key comparison; latency 120 ns an access; triad 1 GB/s
// Each measurement then has the count that lasts about 0.45 s, never below the catalogue's start.
struct g4_row {
    double raw_rate;
    double real_rate;
};
constexpr auto g4_rates = std::to_array<g4_row>({
    {1333, 1333},
    {96, 96},
    {40, 40},
    {67, 67},
    {8000, 3200},
    {83, 83},
    {71, 71},
    {3.8, 3.8},
    {25, 25},
    {8.3, 8.3},
    {1000, 1000},
});
static_assert(g4_rates.size() == test_count);

std::uint64_t g4_iterations(int row, double rate, double seconds)
{
    const double n = std::floor(rate * 1e6 * seconds / tests[row].work_per_iteration);
    return std::max<std::uint64_t>(tests[row].start_iterations, static_cast<std::uint64_t>(n));
}

run_result g4_measurement(int set, int row, double seconds)
{
    const g4_row &g = g4_rates[row];
    run_result r{};
    r.iterations = g4_iterations(row, set == 0 ? g.raw_rate : g.real_rate, seconds);
    r.threads = 1;
    r.seconds = seconds;
    r.rate = static_cast<double>(r.iterations) * tests[row].work_per_iteration / seconds / 1e6;
    r.checksum = expected_checksum(shared_verification_inputs(), static_cast<test_set>(set), row,
                                   r.iterations, 1, simd_kind::altivec);
    return r;
}

int g4_document(const char *path)
{
    run_result raw_m[test_count], raw_s[test_count], real_m[test_count], real_s[test_count];
    for (int row = 0; row < test_count; ++row) {
        // A one-processor machine measures every row twice on one thread; the two
        // calibrations end a little apart.
        raw_m[row] = g4_measurement(0, row, 0.45);
        raw_s[row] = g4_measurement(0, row, 0.47);
        real_m[row] = g4_measurement(1, row, 0.45);
        real_s[row] = g4_measurement(1, row, 0.47);
    }
    system_info info = sample_machine("7447A, altivec supported", 1);
    std::strcpy(info.model, "PowerBook5,8");
    std::string buffer(result_document_capacity, '\0');
    const int length = build_result_document(&info, raw_m, raw_s, real_m, real_s, 150000,
                                             &environment_not_measured, buffer.data());
    std::ofstream(path, std::ios::binary).write(buffer.data(), length);
    for (int row = 0; row < test_count; ++row)
        std::printf("  %-22s RAW %8llu  REAL %8llu iterations\n", tests[row].name,
                    static_cast<unsigned long long>(raw_s[row].iterations),
                    static_cast<unsigned long long>(real_s[row].iterations));
    return 0;
}

int verify_cost(const char *path, int repeats)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    submission s{};
    const document_check c = read_submission(text.str(), &s);
    if (c.status != 0) {
        std::fprintf(stderr, "%s: %s\n", path, c.reason.c_str());
        return 1;
    }
    std::vector<double> seconds;
    verdict v;
    for (int i = 0; i < repeats; ++i) {
        verify_limits unlimited;
        unlimited.cpu_seconds = 1e9;
        v = verify_submission(shared_verification_inputs(), s, unlimited);
        seconds.push_back(v.cpu_seconds);
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("%s: %s, kernel %s; CPU-seconds median %.3f (min %.3f, max %.3f, %d runs)\n", path,
                verify_state_name(v.state), v.kernel.c_str(), seconds[seconds.size() / 2],
                seconds.front(), seconds.back(), repeats);
    // Where the time goes: each row's four measurements recomputed alone (without the sharing
    // of equal work that a verification does, so the sum can exceed its total).
    simd_kind kernel = simd_kind::scalar;
    for (simd_kind k :
         {simd_kind::scalar, simd_kind::altivec, simd_kind::vsx, simd_kind::paired_single})
        if (v.kernel == simd_kind_name(k))
            kernel = k;
    for (int row = 0; row < test_count; ++row) {
        double row_seconds = 0;
        for (test_set set : {test_set::raw, test_set::real})
            for (thread_mode mode : {thread_mode::multicore, thread_mode::singlecore}) {
                const measurement &m = s.results[figure_index({set, row, mode})];
                timespec a{}, b{};
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
                expected_checksum(shared_verification_inputs(), set, row, m.iterations, m.threads,
                                  kernel);
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
                row_seconds += static_cast<double>(b.tv_sec - a.tv_sec) +
                               static_cast<double>(b.tv_nsec - a.tv_nsec) * 1e-9;
            }
        std::printf("  %-22s %.3f CPU-s\n", tests[row].name, row_seconds);
    }
    return v.state == verify_state::verified ? 0 : 1;
}

// Processor names of the generated results, each with a speed factor for its figures and the
// model text of a machine it came in (some that the service names, some it does not).
const struct {
    const char *name;
    double speed;
    const char *model;
} processors[] = {
    {"7447A, altivec supported", 1.25, "PowerBook5,8 MacRISC3 Power Macintosh"},
    {"7447, altivec supported", 1.0, "PowerMac3,6 MacRISC3 Power Macintosh"},
    {"7455, altivec supported", 1.0, "PowerMac3,6 MacRISC3 Power Macintosh"},
    {"7450, altivec supported", 0.8, "PowerMac3,5 MacRISC2 MacRISC Power Macintosh"},
    {"7410, altivec supported", 0.5, "PowerBook3,2 MacRISC2 MacRISC Power Macintosh"},
    {"7400, altivec supported", 0.45, "PowerMac3,1 MacRISC MacRISC2 Power Macintosh"},
    {"7448, altivec supported", 1.5, "PowerMac10,2 MacRISC3 Power Macintosh"},
    {"7445, altivec supported", 0.9, "PowerMac4,4 MacRISC3 Power Macintosh"},
    {"740/750", 0.4, "PowerMac1,1 MacRISC Power Macintosh"},
    {"750CXe", 0.6, "PowerBook4,1 MacRISC2 MacRISC Power Macintosh"},
    {"750FX", 0.8, "PowerBook4,3 MacRISC2 MacRISC Power Macintosh"},
    {"750GX", 1.0, "750GX"},
    {"Broadway", 0.7, "nintendo,wii"},
    {"Gekko", 0.45, "nintendo,gamecube"},
    {"e600", 1.3, "fsl,MPC8641HPCN"},
    {"e300c1", 0.4, "MPC8349EMITX"},
    {"e300c3", 0.45, "fsl,mpc8315erdb"},
    {"e500v2", 0.9, "fsl,P2020RDB"},
    {"PPC970FX, altivec supported", 2.0, "PowerMac7,3 MacRISC4 Power Macintosh"},
    {"Cell Broadband Engine, altivec supported", 1.8, "sony,ps3"},
};

int populate(const char *location, long count)
{
    result_store store(location);
    std::mt19937_64 random(4711);
    std::uniform_real_distribution<double> noise(0.85, 1.15);
    const std::size_t names = sizeof processors / sizeof processors[0];
    std::vector<std::int64_t> ids;
    std::vector<submission> figures;
    const long batch_size = 1000;
    for (long done = 0; done < count;) {
        std::vector<new_result> batch;
        for (long i = 0; i < batch_size && done < count; ++i, ++done) {
            const auto &p = processors[static_cast<std::size_t>(done) % names];
            // Clocks in the model text, as some machines report them.
            const std::string cpu =
                p.name + std::string(done % 3 == 0 ? "" : " @ ") +
                (done % 3 == 0 ? "" : std::to_string(600 + done % 15 * 100) + " MHz");
            // Half the runs checked the background, a few of them on a busy machine.
            system_environment environment = environment_not_measured;
            if (done % 2 == 0)
                environment = {done % 29 == 0 ? 23.5 : static_cast<double>(done % 13) * 0.7,
                               done % 29 == 0 ? 61.0 : 12.5, 700, 80 + done % 40, 10};
            new_result n;
            n.document =
                made_up_document(cpu.c_str(), static_cast<std::uint64_t>(done), environment);
            const std::string model = "\"model\":\"PowerMac10,2\"";
            n.document.replace(n.document.find(model), model.size(),
                               "\"model\":\"" + std::string(p.model) + "\"");
            read_submission(n.document, &n.fields);
            // A faster processor has more of every rate and less of the latency.
            for (int f = 0; f < figure_count; ++f) {
                const double factor = p.speed * noise(random);
                double &shown = n.fields.results[f].display_metric;
                shown = lower_is_better(tests[figure_at(f).row]) ? shown / factor : shown * factor;
            }
            n.received_ms = 1700000000000 + done * 1000;
            n.client_hash = sha256(std::to_string(done % 5000)).substr(0, 16);
            char code[33];
            std::snprintf(code, sizeof code, "%032lx", done);
            n.claim_hash = sha256(code);
            n.document_hash = sha256(n.document);
            batch.push_back(std::move(n));
        }
        const std::vector<insert_outcome> outcomes = store.insert_results(batch);
        // Nine in ten verified, one in twenty rejected, the rest left pending.
        std::unique_ptr<sql_connection> db = open_connection(location);
        db->begin();
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            const std::int64_t id = outcomes[i].id;
            const long serial = done - static_cast<long>(outcomes.size()) + static_cast<long>(i);
            if (serial % 20 == 19)
                continue;
            const bool rejected = serial % 20 == 18;
            // The kernel the processor's family would run.
            const std::string family = processor_family(batch[i].fields.cpu);
            const char *kernel =
                family == "Nintendo" ? "paired_single"
                : family == "G4" || family == "e600" || family == "G5" || family == "Cell"
                    ? "altivec"
                    : "scalar";
            db->query("UPDATE results SET state = ?, simd_kernel = ?, verdict_row = ?, "
                      "verified_ms = received_ms + 2000, verify_cpu_ms = 900 WHERE id = ?",
                      {std::string(rejected ? "rejected" : "verified"),
                       std::string(rejected ? "" : kernel),
                       std::string(rejected ? "raw.primes.all" : ""), id});
            db->query("DELETE FROM verification_jobs WHERE result_id = ?", {id});
            if (rejected)
                continue;
            const run_means m = means_of(batch[i].fields);
            db->query("UPDATE results SET mean_all = ?, mean_raw_multicore = ?, "
                      "mean_raw_singlecore = ?, mean_real_multicore = ?, "
                      "mean_real_singlecore = ? WHERE id = ?",
                      {m.all, m.of[0][0], m.of[0][1], m.of[1][0], m.of[1][1], id});
            std::string sql = "INSERT INTO figures (result_id, test_set, thread_mode, row_index, "
                              "workload_suite, cpu, clock_mhz, value) VALUES ";
            std::vector<sql_value> params;
            const submission &f = batch[i].fields;
            const std::int64_t clock = clock_mhz(f.model, f.cpu);
            for (int k = 0; k < figure_count; ++k) {
                sql += k == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?)";
                params.insert(params.end(),
                              {id, std::int64_t{k / (test_count * thread_mode_count)},
                               std::int64_t{k % thread_mode_count},
                               std::int64_t{(k / thread_mode_count) % test_count}, f.workload_suite,
                               f.cpu, clock, f.results[k].display_metric});
            }
            db->query(sql, params);
        }
        db->commit();
        if (done % 10000 == 0)
            std::fprintf(stderr, "  %ld stored\n", done);
    }
    // What the pages read beside the figures: each processor's spread, the percentile points.
    store.rebuild_aggregates();
    return 0;
}

// Bytes the results database takes: the SQLite file, or each PostgreSQL table with its indexes
// and TOAST.
void print_storage(const char *location, long runs, const char *when)
{
    if (!is_postgres_location(location)) {
        std::FILE *f = std::fopen(location, "rb");
        std::fseek(f, 0, SEEK_END);
        const long bytes = std::ftell(f);
        std::fclose(f);
        std::printf("%s: %ld bytes, %.1f KB a run\n", when, bytes, bytes / 1024.0 / runs);
        return;
    }
    const sql_rows rows = open_connection(location)->query(
        "SELECT c.relname, pg_total_relation_size(c.oid), n_dead_tup FROM pg_class c JOIN "
        "pg_stat_user_tables s ON s.relid = c.oid WHERE c.relnamespace = "
        "to_regnamespace(current_schema())::oid ORDER BY c.relname");
    long total = 0;
    std::printf("%s:", when);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        total += static_cast<long>(rows.integer(r, 1));
        std::printf(" %s %.1f MB (%lld dead rows);", rows.text(r, 0).c_str(),
                    static_cast<double>(rows.integer(r, 1)) / 1048576.0,
                    static_cast<long long>(rows.integer(r, 2)));
    }
    std::printf(" %.1f KB a run\n", total / 1024.0 / runs);
}

// The storage of a database of `count` runs, before and after the documents of its rejected runs
// are dropped.
int storage(const char *location, long count)
{
    print_storage(location, count, "after the verdicts");
    result_store store(location);
    std::printf("documents dropped: %lld\n",
                static_cast<long long>(store.drop_old_documents(now_milliseconds() + 1)));
    if (is_postgres_location(location))
        open_connection(location)->run_script("VACUUM FULL");
    else
        open_connection(location)->run_script("VACUUM");
    print_storage(location, count, "after dropping the rejected runs' documents and a vacuum");
    return 0;
}

// `count` runs submitted and given their verdicts as the service's workers give them (one in
// `rejected_every` rejected), the summaries and percentile points kept up to date after each;
// then the storage, before and after the documents of the rejected runs are dropped.
int verdicts(const char *location, long count, long rejected_every)
{
    result_store store(location);
    std::mt19937_64 random(4711);
    std::uniform_real_distribution<double> noise(0.85, 1.15);
    const std::size_t names = sizeof processors / sizeof processors[0];
    for (long done = 0; done < count; ++done) {
        const auto &p = processors[static_cast<std::size_t>(done) % names];
        new_result n;
        n.document = made_up_document(p.name, static_cast<std::uint64_t>(done));
        read_submission(n.document, &n.fields);
        for (measurement &m : n.fields.results)
            m.display_metric *= p.speed * noise(random);
        n.received_ms = now_milliseconds();
        n.client_hash = sha256(std::to_string(done % 500)).substr(0, 16);
        n.claim_hash = sha256("claim" + std::to_string(done));
        n.document_hash = sha256(n.document);
        n.work_hash = work_hash_of(n.fields);
        store.insert_results({n});
        const std::optional<verification_job> job = store.take_job(0);
        verdict v;
        v.state = done % rejected_every == rejected_every - 1 ? verify_state::rejected
                                                              : verify_state::verified;
        v.kernel = v.state == verify_state::verified ? "altivec" : "";
        v.row = v.state == verify_state::verified ? "" : "raw.primes.all";
        const double outlier = store.finish_job(0, *job, v, n.fields, n.received_ms, {}).value();
        if (v.state == verify_state::verified && outlier == 0.0) {
            store.summarise_processor(0, n.fields);
            store.refresh_figure_points(false);
        }
        if ((done + 1) % 1000 == 0)
            std::fprintf(stderr, "  %ld verdicts\n", done + 1);
    }
    return storage(location, count);
}

// How far below the physical limits each document sits: its breach if any, and per row the
// largest share of the rate ceiling that a measurement of it takes.
int headroom(int files, char **paths)
{
    for (int f = 0; f < files; ++f) {
        std::ifstream in(paths[f], std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        submission s{};
        if (const document_check c = read_submission(text.str(), &s); c.status != 0) {
            std::printf("%s: %s\n", paths[f], c.reason.c_str());
            continue;
        }
        const int clock = clock_mhz(s.model, s.cpu);
        const limit_breach b = physical_limit_breach(s, clock);
        double closest = 0.0, shortest = 1e9;
        std::string row;
        for (int i = 0; i < figure_count; ++i) {
            const figure_key k = figure_at(i);
            const measurement &m = s.results[i];
            const double share = m.rate / m.threads / rate_ceiling(k, s, clock);
            shortest = std::min(shortest, m.seconds);
            if (share > closest) {
                closest = share;
                row = figure_name(k);
            }
        }
        std::printf("%s: %s (%s, %lld threads, %s); closest to a ceiling: %s at %.2f%% of it "
                    "(%.1f times below); shortest measured run %.2f s; verification %.1f "
                    "reference CPU-s\n",
                    paths[f], b.reason.empty() ? "within every limit" : b.reason.c_str(),
                    s.cpu.c_str(), static_cast<long long>(s.cpu_threads), run_limits(s).part,
                    row.c_str(), 100.0 * closest, 1.0 / closest, shortest, verification_cost(s));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "g4-document" && argc == 3)
        return g4_document(argv[2]);
    if (command == "verify-cost" && (argc == 3 || argc == 4))
        return verify_cost(argv[2], argc == 4 ? std::atoi(argv[3]) : 3);
    if (command == "populate" && argc == 4)
        return populate(argv[2], std::atol(argv[3]));
    if (command == "headroom" && argc >= 3)
        return headroom(argc - 2, argv + 2);
    if (command == "verdicts" && argc == 5)
        return verdicts(argv[2], std::atol(argv[3]), std::atol(argv[4]));
    if (command == "storage" && argc == 4)
        return storage(argv[2], std::atol(argv[3]));
    std::fprintf(stderr,
                 "usage: results_bench g4-document FILE | verify-cost FILE [N] | "
                 "populate DB COUNT | verdicts DB COUNT REJECTED_EVERY | storage DB COUNT | "
                 "headroom FILE...\n");
    return 1;
}
