#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "results/storage/store.h"
#include "results/verification/limits.h"
#include "results/verification/verify.h"
#include "results/view/machine.h"

#include "documents.h"
#include "http_client.h"
#include "sample_runs.h"
#include "service_fixture.h"

// Documents made by someone who wants a figure the machine did not earn: each is answered as it
// deserves, and none of them is ever "verified".
namespace {

using json = nlohmann::json;

class trust : public service_fixture {};

INSTANTIATE_TEST_SUITE_P(engines, trust, ::testing::Values("sqlite", "postgres"),
                         [](const auto &info) { return std::string(info.param); });

// Every measurement's time multiplied by `longer` (below 1: faster), the rates to match.
void time_times(json &d, double longer)
{
    for (const char *tests : {"raw_tests", "real_tests"})
        for (json &row : d["score_details"][tests])
            for (const char *mode : {"multicore", "singlecore"}) {
                json &m = row[mode];
                m["seconds"] = m["seconds"].get<double>() * longer;
                m["rate"] = m["rate"].get<double>() / longer;
                m["display_metric"] = row["id"] == "memory_latency"
                                          ? m["display_metric"].get<double>() * longer
                                          : m["rate"].get<double>();
            }
}

// A run claiming `threads` threads: every multi-thread measurement `threads` times the work of
// one (the checksums of all rows but the pointer chase are sums of equal parts).
void threads_of(json &d, int threads)
{
    d["cpu_cores"] = d["cpu_threads"] = threads;
    for (const char *tests : {"raw_tests", "real_tests"})
        for (json &row : d["score_details"][tests]) {
            json &all = row["multicore"], &one = row["singlecore"];
            all["threads"] = threads;
            all["iterations"] = one["iterations"];
            all["seconds"] = one["seconds"];
            all["rate"] = one["rate"].get<double>() * threads;
            all["display_metric"] =
                row["id"] == "memory_latency" ? one["display_metric"] : all["rate"];
            all["checksum"] = std::to_string(std::stoull(one["checksum"].get<std::string>()) *
                                             static_cast<std::uint64_t>(threads));
        }
}

// The RAW Extended Instructions checksums that `kernel` gives for the document's counts.
void with_kernel(json &d, simd_kind kernel)
{
    for (const char *mode : {"multicore", "singlecore"}) {
        json &m = d["score_details"]["raw_tests"][4][mode];
        m["checksum"] = std::to_string(expected_checksum(
            shared_verification_inputs(), test_set::raw, 4, m["iterations"].get<std::uint64_t>(),
            m["threads"].get<int>(), kernel));
    }
}

// A row's measurement re-timed: its time scaled by `times` and `seconds` added, the rate and the
// figure to match.
void retime(json &row, const char *mode, double times, double seconds)
{
    json &m = row[mode];
    const double was = m["seconds"].get<double>(), now = was * times + seconds;
    m["seconds"] = now;
    m["rate"] = m["rate"].get<double>() * was / now;
    m["display_metric"] = row["id"] == "memory_latency"
                              ? m["display_metric"].get<double>() * now / was
                              : m["rate"].get<double>();
}

TEST_P(trust, refuses_what_no_machine_did)
{
    service_config c = settings();
    c.workers = 1;
    start(c);
    const json honest = json::parse(sample_document(80000));
    const http_answer kept = http_post(port, submissions, honest.dump());
    ASSERT_EQ(kept.status, 201) << kept.body;
    const std::int64_t original = id_of(json::parse(kept.body));
    ASSERT_EQ(verdict_of(original)["state"], "verified");

    struct attack {
        const char *name;
        std::function<std::string()> document;
        int status;
        const char *state; // for a kept document
        const char *reason;
    };
    // What no machine did is refused at once (422) and not kept; a forged checksum is kept and
    // rejected once its work is recomputed. The honest run from a processor that runs this
    // kernel: 201 and verified with it (no reason), or rejected naming the part and the kernel.
    auto of_kernel = [](std::uint64_t serial, const char *cpu, simd_kind kernel) {
        return [=] {
            json d = json::parse(sample_document(serial, cpu));
            with_kernel(d, kernel);
            return d.dump();
        };
    };
    const attack attacks[] = {
        // The kernel's name of a G4, every time divided by 50.
        {"time / 50, renamed",
         [&] {
             json d = json::parse(sample_document(80001));
             d["cpu"] = "7447A, altivec supported";
             time_times(d, 1.0 / 50);
             return d.dump();
         },
         422, nullptr, "a measurement of 0.04 s; the program's are at least 0.13 s"},
        // A run of 0.6 s with every rate ten times and every time a tenth.
        {"rate x 10, time / 10",
         [&] {
             json d = json::parse(sample_document(80002));
             time_times(d, 0.3 / 10);
             return d.dump();
         },
         422, nullptr, "a measurement of 0.06 s"},
        {"64 threads on a G4",
         [&] {
             json d = json::parse(sample_document(80003));
             d["cpu"] = "7447A, altivec supported";
             threads_of(d, 64);
             return d.dump();
         },
         422, nullptr, "64 threads: more than any machine with a 7447A/7448 has (4)"},
        {"faster than any core",
         [&] {
             json d = json::parse(sample_document(80004));
             json &m = d["score_details"]["real_tests"][0]["singlecore"];
             m["iterations"] = m["iterations"].get<std::uint64_t>() * 5000;
             m["rate"] = m["display_metric"] = m["rate"].get<double>() * 5000;
             return d.dump();
         },
         422, nullptr, "faster than a 7447A/7448 at 1700 MHz could run Native Integer Math"},
        // The public document again, one space added: the same work.
        {"replay with a space",
         [&] {
             std::string d = honest.dump();
             d.insert(d.find(",\"model\"") + 1, " ");
             return d;
         },
         409, nullptr, "are those of run"},
        {"replay under another name",
         [&] {
             json d = honest;
             d["cpu"] = "PowerPC 970FX, altivec supported";
             return d.dump();
         },
         409, nullptr, "are those of run"},
        {"replay with another duration",
         [&] {
             json d = honest;
             d["duration_ms"] = 123456;
             return d.dump();
         },
         409, nullptr, "are those of run"},
        // Re-timed copies: the same work, however its times move.
        {"replay with one time 1 ms longer",
         [&] {
             json d = honest;
             retime(d["score_details"]["raw_tests"][0], "multicore", 1.0, 0.001);
             return d.dump();
         },
         409, nullptr, "are those of run"},
        {"replay with every time a billionth longer",
         [&] {
             json d = honest;
             for (const char *set : {"raw_tests", "real_tests"})
                 for (json &row : d["score_details"][set])
                     for (const char *mode : {"multicore", "singlecore"})
                         retime(row, mode, 1.0 + 1e-9, 0.0);
             return d.dump();
         },
         409, nullptr, "are those of run"},
        // Kernels that the processor named does not have; the scalar fallback, any has.
        {"AltiVec on a 740/750", of_kernel(80030, "740/750", simd_kind::altivec), 201, "rejected",
         "multicore: the checksum is that of the AltiVec kernel, which no 750 (G3) has"},
        {"AltiVec on a 750CXe", of_kernel(80031, "750CXe", simd_kind::altivec), 201, "rejected",
         "the AltiVec kernel, which no 750 (G3) has"},
        {"AltiVec on an e500v2", of_kernel(80032, "e500v2", simd_kind::altivec), 201, "rejected",
         "the AltiVec kernel, which no e500v1/v2 has"},
        {"paired singles on a 7447A",
         of_kernel(80033, "7447A, altivec supported", simd_kind::paired_single), 201, "rejected",
         "the paired-single kernel, which no 7447A/7448 has"},
        {"VSX on a 970FX", of_kernel(80034, "PPC970FX, altivec supported", simd_kind::vsx), 201,
         "rejected", "the VSX kernel, which no 970 (G5) has"},
        {"paired singles on a POWER9",
         of_kernel(80035, "POWER9 (architected), altivec supported", simd_kind::paired_single), 201,
         "rejected", "the paired-single kernel, which no POWER9 has"},
        {"scalar on a G4", of_kernel(80036, "7447A, altivec supported", simd_kind::scalar), 201,
         "verified", nullptr},
        {"paired singles on an Espresso", of_kernel(80037, "Espresso", simd_kind::paired_single),
         201, "verified", nullptr},
        // A checksum guessed: rejected, and the reason gives nothing to guess the next from.
        {"forged checksum",
         [&] {
             json d = json::parse(sample_document(80005));
             d["score_details"]["raw_tests"][1]["singlecore"]["checksum"] = "1234567";
             return d.dump();
         },
         201, "rejected", "raw_tests[1] Wide Integer Math singlecore: the checksum is not that of"},
    };
    for (const attack &a : attacks) {
        const http_answer answer = http_post(port, submissions, a.document());
        EXPECT_EQ(answer.status, a.status) << a.name << ": " << answer.body;
        const json body = json::parse(answer.body);
        if (a.status == 422) {
            EXPECT_NE(body["reason"].get<std::string>().find(a.reason), std::string::npos)
                << a.name << ": " << body;
            continue;
        }
        if (a.status == 409) {
            EXPECT_NE(body["reason"].get<std::string>().find(a.reason), std::string::npos)
                << a.name << ": " << body;
            EXPECT_EQ(body["result_url"],
                      "http://results.test/kestrun/r/" + std::to_string(original));
            continue;
        }
        const json result = verdict_of(id_of(body));
        EXPECT_EQ(result["state"], a.state) << a.name << ": " << result["reason"];
        if (a.reason == nullptr)
            continue;
        EXPECT_EQ(result["checked"], nullptr) << a.name;
        const std::string reason = result["reason"].get<std::string>();
        EXPECT_NE(reason.find(a.reason), std::string::npos) << a.name << ": " << reason;
        for (char digit = '0'; digit <= '9'; ++digit) // no checksum, nor any long number
            EXPECT_EQ(reason.find(std::string(7, digit)), std::string::npos) << reason;
        EXPECT_EQ(reason.find("1234567"), std::string::npos) << reason;
    }
    EXPECT_EQ(count_results(), 10); // the honest run, the kernels and the forged checksum
    // The replay of the same bytes keeps its answer: the link of the first.
    const http_answer replay = http_post(port, submissions, honest.dump());
    EXPECT_EQ(replay.status, 200);
    EXPECT_EQ(get_json("/kestrun/api/v1/results/" + std::to_string(original))["checked"],
              verified_meaning);
}

// A run of another processor is kept and verified (its work is true) but shown apart: never
// ranked with PowerPC machines unless the filter asks for it.
TEST_P(trust, ranks_other_processors_only_when_asked)
{
    start();
    const http_answer x86 =
        http_post(port, submissions, sample_document(80010, "Intel(R) Xeon(R) Processor"));
    ASSERT_EQ(x86.status, 201) << x86.body;
    ASSERT_EQ(verdict_of(id_of(json::parse(x86.body)))["state"], "verified");
    const http_answer g4 = http_post(port, submissions, sample_document(80011));
    ASSERT_EQ(verdict_of(id_of(json::parse(g4.body)))["state"], "verified");
    while (get_json("/kestrun/api/v1/health")["queued"] != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string all = get_json("/kestrun/api/v1/rankings?row=primes")["rankings"].dump();
    EXPECT_EQ(all.find("Xeon"), std::string::npos) << all;
    EXPECT_NE(all.find("7447A"), std::string::npos) << all;
    const std::string others =
        get_json("/kestrun/api/v1/rankings?row=primes&family=other")["rankings"].dump();
    EXPECT_NE(others.find("Xeon"), std::string::npos) << others;
}

// The same figures are within the limits of another maker's processor and beyond a PowerPC's:
// memory moved in L1 at x86 vector widths, on as many threads as a server has.
TEST(limits, hold_powerpc_names_to_powerpc_cores_only)
{
    const struct {
        const char *cpu;
        int threads;
        const char *breach; // "" for none
    } cases[] = {
        {"AMD EPYC 7451 24-Core Processor", 48, ""}, // not a 7450 for all its number
        {"Intel(R) Xeon(R) Processor", 2, ""},
        {"7447A, altivec supported", 2, "faster than a 7447A/7448 at 1700 MHz could run Memory"},
        {"POWER9 (architected), altivec supported", 2, "faster than a POWER9 at 4000 MHz"},
        {"7451, altivec supported", 48, "48 threads: more than any machine with a 7450 has (4)"},
    };
    for (const auto &c : cases) {
        json d = json::parse(sample_document(80000, c.cpu));
        threads_of(d, c.threads);
        json &m = d["score_details"]["real_tests"][10]["multicore"];
        // At least 150 GB/s a thread: the same time, that many times the work.
        const auto times = static_cast<std::uint64_t>(
            150000.0 / (m["rate"].get<double>() / m["threads"].get<double>()) + 1);
        m["iterations"] = m["iterations"].get<std::uint64_t>() * times;
        m["rate"] = m["display_metric"] = m["rate"].get<double>() * static_cast<double>(times);
        submission s{};
        const document_check read = read_submission(d.dump(), &s);
        ASSERT_EQ(read.status, 0) << c.cpu << ": " << read.reason;
        const std::string reason = physical_limit_breach(s, 0).reason;
        if (*c.breach == '\0')
            EXPECT_EQ(reason, "") << c.cpu;
        else
            EXPECT_NE(reason.find(c.breach), std::string::npos) << c.cpu << ": " << reason;
    }
}

// The x86 development run with every time divided by 2.5 (RAW Native Integer Math at 11,000
// Mops/s a thread): within 8 instructions a cycle at 5 GHz, which held every PowerPC name before;
// beyond a G4's 4 a cycle at 1.7 GHz, whether or not its texts state a clock, and a clock beyond
// the part's fastest buys nothing. Another maker's name keeps its allowance.
TEST(limits, hold_each_part_to_its_own_clock_and_width)
{
    std::ifstream file(RESULTS_TEST_FILES "/bench/host_document.json");
    std::stringstream text;
    text << file.rdbuf();
    json x86 = json::parse(text.str());
    time_times(x86, 1.0 / 2.5);
    const struct {
        const char *cpu;
        const char *model;
        const char *breach; // "" for none
    } cases[] = {
        {"PowerPC G4 7447A", "PowerMac10,2",
         "raw_tests[0] Native Integer Math multicore: faster than a 7447A/7448 at 1700 MHz"},
        {"7447A, altivec supported", "PowerBook5,8 1.67 GHz", "7447A/7448 at 1670 MHz"},
        {"7447A, altivec supported", "PowerBook5,8 5 GHz", "7447A/7448 at 1700 MHz"},
        {"740/750", "PowerMac1,1", "faster than a 750 (G3) at 1100 MHz"},
        {"e500mc", "fsl,P4080DS", "faster than an e500mc at 1500 MHz"},
        {"POWER9 (architected), altivec supported", "IBM pSeries (emulated by qemu)", ""},
        // Under an emulator the host's processor does the work: no e500mc's limits apply.
        {"e500mc", "QEMU ppce500", ""},
        {"Intel(R) Xeon(R) Processor", "Intel(R) Xeon(R) Processor", ""},
    };
    for (const auto &c : cases) {
        json d = x86;
        d["cpu"] = c.cpu;
        d["model"] = c.model;
        submission s{};
        const document_check read = read_submission(d.dump(), &s);
        ASSERT_EQ(read.status, 0) << c.cpu << ": " << read.reason;
        const std::string reason = physical_limit_breach(s, clock_mhz(s.model, s.cpu)).reason;
        if (*c.breach == '\0')
            EXPECT_EQ(reason, "") << c.cpu;
        else
            EXPECT_NE(reason.find(c.breach), std::string::npos) << c.cpu << ": " << reason;
    }
}

// One client's queued work is bounded by its cost, counted before anything runs.
TEST_P(trust, bounds_each_clients_queued_work)
{
    const json base = json::parse(sample_document(80020));
    // Heavier and heavier forgeries: the Physics row a hundred times the work, times as long.
    auto heavy = [&](int serial, double times) {
        json d = json::parse(sample_document(80020 + static_cast<std::uint64_t>(serial)));
        json &m = d["score_details"]["real_tests"][7]["singlecore"];
        m["iterations"] = static_cast<std::uint64_t>(m["iterations"].get<std::uint64_t>() * times);
        m["seconds"] = m["seconds"].get<double>() * times;
        return d.dump();
    };
    auto cost = [](const std::string &document) {
        submission s{};
        EXPECT_EQ(read_submission(document, &s).status, 0);
        return verification_cost(s);
    };
    const std::string first = heavy(1, 100), second = heavy(2, 100), third = heavy(3, 20);
    service_config c = settings();
    c.workers = 0;
    // Room for the first two, not for the third.
    c.client_queue_limit = cost(first) + cost(second) + cost(third) * 0.5;
    start(c);
    EXPECT_EQ(http_post(port, submissions, first).status, 201);
    EXPECT_EQ(http_post(port, submissions, second).status, 201);
    const http_answer over = http_post(port, submissions, third);
    EXPECT_EQ(over.status, 429) << over.body;
    EXPECT_NE(over.headers.find("Retry-After:"), std::string::npos);
    EXPECT_EQ(count_results(), 2); // the third is not kept at all
    // Light documents still fit.
    EXPECT_EQ(http_post(port, submissions, base.dump()).status, 201);
}

// Verdicts and rankings as the store keeps them, on each database: runs verified one by one, as
// the workers verify them, from clients told apart by the hash of their address.
class trust_store : public ::testing::TestWithParam<const char *> {
  protected:
    std::unique_ptr<scratch_database> db;
    std::unique_ptr<result_store> store;
    int serial = 0;
    bool summarise = false; // the processor's summary brought up to date after each verdict

    void SetUp() override
    {
        db = make_scratch_database(GetParam());
        if (!db)
            GTEST_SKIP() << postgres_missing;
        store = std::make_unique<result_store>(db->location);
    }

    // A run of its own work from `client`, every figure `speed` times the sample's, verified with
    // `kernel`; its outlier factor.
    double verified_run(int client, double speed, const char *cpu = "PowerPC G4 7447A",
                        const char *model = "PowerMac10,2", const char *kernel = "altivec")
    {
        ++serial;
        new_result n;
        n.document = made_up_document(cpu, 1000 + static_cast<std::uint64_t>(serial));
        EXPECT_EQ(read_submission(n.document, &n.fields).status, 0);
        n.fields.model = model;
        for (int f = 0; f < figure_count; ++f) {
            double &shown = n.fields.results[f].display_metric;
            shown = lower_is_better(tests[figure_at(f).row]) ? shown / speed : shown * speed;
        }
        n.received_ms = 1700000000000 + serial;
        n.client_hash = "client " + std::to_string(client) + std::string(16, '.');
        n.client_hash.resize(16);
        n.claim_hash = "claim " + std::to_string(serial);
        n.document_hash = "document " + std::to_string(serial);
        n.work_hash = work_hash_of(n.fields);
        EXPECT_EQ(store->insert_results({n})[0].kind, insert_outcome::kept);
        const std::optional<verification_job> job = store->take_job(0);
        EXPECT_TRUE(job);
        verdict v;
        v.state = verify_state::verified;
        v.kernel = kernel;
        const double factor = store->finish_job(0, *job, v, n.fields, n.received_ms, {}).value();
        if (factor == 0.0 && summarise)
            store->summarise_processor(0, n.fields);
        return factor;
    }
};

INSTANTIATE_TEST_SUITE_P(engines, trust_store, ::testing::Values("sqlite", "postgres"),
                         [](const auto &info) { return std::string(info.param); });

// The median a run is judged against counts each client once and needs five of them; a run is
// judged against its family as a whole as well as against the runs of the clock it states. So
// a crowd of one address, or of three, cannot move the median that honest runs of seven others
// set, nor a group of its own make by stating a clock.
TEST_P(trust_store, judges_outliers_against_clients_not_runs)
{
    struct runs {
        int count;
        int first_client, clients; // the runs go to the clients in turn
        double speed;
        const char *model;
    };
    const struct {
        const char *name;
        std::vector<runs> before;
        runs last;
        double factor; // of the last run; 0 for none
    } cases[] = {
        {"eight runs 2.9 times slower from one address, then an honest run",
         {{7, 1, 7, 1.0, "PowerMac10,2"}, {8, 100, 1, 1 / 2.9, "PowerMac10,2"}},
         {1, 8, 1, 1.0, "PowerMac10,2"},
         0.0},
        {"eight runs 2.9 times slower from three addresses, then an honest run",
         {{7, 1, 7, 1.0, "PowerMac10,2"}, {8, 100, 3, 1 / 2.9, "PowerMac10,2"}},
         {1, 8, 1, 1.0, "PowerMac10,2"},
         0.0},
        {"three times faster from three addresses, stating a clock no honest run states",
         {{7, 1, 7, 1.0, "PowerMac10,2"}, {5, 100, 3, 3.0, "PowerBook5,8 1.67 GHz"}},
         {1, 100, 1, 3.0, "PowerBook5,8 1.67 GHz"},
         3.0},
        {"one address alone, however far its runs lie from each other",
         {{9, 1, 1, 1.0, "PowerMac10,2"}},
         {1, 1, 1, 10.0, "PowerMac10,2"},
         0.0},
        {"four honest addresses: too few to judge anything",
         {{8, 1, 4, 1.0, "PowerMac10,2"}},
         {1, 5, 1, 10.0, "PowerMac10,2"},
         0.0},
        {"five honest addresses judge a run ten times faster",
         {{8, 1, 5, 1.0, "PowerMac10,2"}},
         {1, 6, 1, 10.0, "PowerMac10,2"},
         10.0},
    };
    // Each case in a family of its own.
    const char *cpus[] = {"PowerPC G4 7447A", "750GX", "PPC970FX", "e600", "e300c1", "e500v2"};
    static_assert(std::size(cpus) == std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        int made = 0;
        for (const runs &r : c.before)
            for (int n = 0; n < r.count; ++n, ++made)
                // A little spread, as honest runs have.
                verified_run(r.first_client + n % r.clients, r.speed * (1.0 + 0.01 * (made % 5)),
                             cpus[i], r.model);
        const double factor =
            verified_run(c.last.first_client, c.last.speed, cpus[i], c.last.model);
        if (c.factor == 0.0)
            EXPECT_EQ(factor, 0.0) << c.name;
        else
            EXPECT_NEAR(factor, c.factor, c.factor * 0.05) << c.name;
    }
}

// The RAW Extended Instructions row measures the kernel as much as the processor: its ranking
// lists each kernel of a processor apart, every other row the processor's runs together.
TEST_P(trust_store, ranks_each_kernel_apart_on_the_extended_instructions_row)
{
    summarise = true;
    for (int i = 0; i < 3; ++i)
        verified_run(i, 1.0, "PowerPC G4 7447A", "PowerMac10,2", "altivec");
    for (int i = 0; i < 2; ++i)
        verified_run(i, 0.25, "PowerPC G4 7447A", "PowerMac10,2", "scalar");
    // A run under an emulator is verified but ranked nowhere: its speed is its host's.
    verified_run(3, 4.0, "PowerPC G4 7447A", "QEMU mac99", "altivec");
    ranking_query q;
    q.workload_suite = "kestrun-cpu-v2";
    const rankings raw = store->rank_processors(q);
    ASSERT_EQ(raw[4].size(), 2u);
    EXPECT_EQ(raw[4][0].kernel, "altivec");
    EXPECT_EQ(raw[4][0].runs, 3);
    EXPECT_EQ(raw[4][1].kernel, "scalar");
    EXPECT_EQ(raw[4][1].runs, 2);
    EXPECT_NEAR(raw[4][0].median / raw[4][1].median, 4.0, 0.2);
    ASSERT_EQ(raw[3].size(), 1u); // Prime Numbers: the processor's five runs
    EXPECT_EQ(raw[3][0].runs, 5);
    EXPECT_EQ(raw[3][0].kernel, "");
    q.set = test_set::real;
    const rankings real = store->rank_processors(q);
    ASSERT_EQ(real[4].size(), 1u);
    EXPECT_EQ(real[4][0].runs, 5);
    // The processor's own page counts every run, whatever its kernel.
    const std::optional<processor_summary> g4 =
        store->find_processor("kestrun-cpu-v2", "PowerPC G4 7447A");
    ASSERT_TRUE(g4);
    EXPECT_EQ(g4->groups[0].runs, 5);
}

} // namespace
