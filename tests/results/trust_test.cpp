#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "results/verification/limits.h"
#include "results/verification/verify.h"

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
    // rejected once its work is recomputed.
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
         422, nullptr, "faster than any PowerPC core could run Native Integer Math"},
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
        EXPECT_EQ(result["state"], a.state) << a.name;
        EXPECT_EQ(result["checked"], nullptr) << a.name;
        const std::string reason = result["reason"].get<std::string>();
        EXPECT_NE(reason.find(a.reason), std::string::npos) << a.name << ": " << reason;
        for (char digit = '0'; digit <= '9'; ++digit) // no checksum, nor any long number
            EXPECT_EQ(reason.find(std::string(7, digit)), std::string::npos) << reason;
        EXPECT_EQ(reason.find("1234567"), std::string::npos) << reason;
    }
    EXPECT_EQ(count_results(), 2); // the honest run and the forged checksum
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
        {"7447A, altivec supported", 2, "faster than any PowerPC core could run Memory Bandwidth"},
        {"POWER9 (architected), altivec supported", 2, "faster than any PowerPC core"},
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

} // namespace
