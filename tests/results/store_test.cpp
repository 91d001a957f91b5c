#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "results/metrics.h"
#include "results/storage/store.h"
#include "results/view/machine.h"

#include "documents.h"
#include "scratch_database.h"

namespace {

// Every test runs against SQLite and against PostgreSQL.
class store : public ::testing::TestWithParam<const char *> {
  protected:
    std::unique_ptr<scratch_database> db;

    void SetUp() override
    {
        db = make_scratch_database(GetParam());
        if (!db)
            GTEST_SKIP() << postgres_missing;
    }
};

INSTANTIATE_TEST_SUITE_P(engines, store, ::testing::Values("sqlite", "postgres"),
                         [](const auto &info) { return std::string(info.param); });

// A kept document as the service makes it; `serial` makes the document, its work (one
// checksum) and its hashes unique.
new_result kept(int serial, const char *cpu = "PowerPC G4", int work = -1)
{
    new_result n;
    n.document = made_up_document(cpu, 1000 + static_cast<std::uint64_t>(serial));
    const std::size_t checksum = n.document.find("\"checksum\":\"") + 12;
    n.document.replace(checksum, n.document.find('"', checksum) - checksum,
                       std::to_string(work < 0 ? serial : work));
    const document_check c = read_submission(n.document, &n.fields);
    EXPECT_EQ(c.status, 0) << c.reason;
    n.received_ms = 1700000000000 + serial;
    n.client_hash = std::string(16, static_cast<char>(serial));
    n.claim_hash = std::string(31, 'c') + static_cast<char>(serial);
    n.document_hash = std::string(31, 'd') + static_cast<char>(serial);
    n.work_hash = std::string(31, 'w') + static_cast<char>(serial);
    return n;
}

// kept(serial) with every figure `speed` times as good (every time divided by it).
// The ids of every page of a list, each page asked after the last of the one before.
std::vector<std::int64_t> ids_of_all_pages(result_store &s, result_query query)
{
    std::vector<std::int64_t> seen;
    for (;;) {
        const std::vector<result_row> page = s.list_results(query);
        for (const result_row &r : page)
            seen.push_back(r.id);
        if (page.size() < static_cast<std::size_t>(query.limit))
            return seen;
        query.after = true;
        query.after_id = page.back().id;
        query.after_value = page.back().sort_value;
    }
}

new_result kept_at_speed(int serial, double speed)
{
    new_result n = kept(serial);
    nlohmann::json d = nlohmann::json::parse(n.document);
    for (const char *set : {"raw_tests", "real_tests"})
        for (nlohmann::json &row : d["score_details"][set])
            for (const char *mode : {"multicore", "singlecore"}) {
                nlohmann::json &m = row[mode];
                m["seconds"] = m["seconds"].get<double>() / speed;
                m["rate"] = m["rate"].get<double>() * speed;
                const double shown = m["display_metric"].get<double>();
                m["display_metric"] = row["id"] == "memory_latency" ? shown / speed : shown * speed;
            }
    n.document = d.dump();
    const document_check c = read_submission(n.document, &n.fields);
    EXPECT_EQ(c.status, 0) << c.reason;
    return n;
}

submission job_fields(const verification_job &job)
{
    submission f{};
    EXPECT_EQ(read_submission(job.document, &f).status, 0);
    return f;
}

verdict verified()
{
    verdict v;
    v.state = verify_state::verified;
    v.kernel = "altivec";
    v.cpu_seconds = 0.25;
    return v;
}

TEST_P(store, applies_its_migrations_once_and_refuses_a_newer_schema)
{
    {
        result_store first(db->location);
    }
    result_store again(db->location);
    EXPECT_EQ(again.schema_version(), sqlite_migrations.back().version);
    EXPECT_EQ(sqlite_migrations.size(), postgres_migrations.size());

    open_connection(db->location)
        ->query("INSERT INTO schema_migrations (version, name, applied_ms) VALUES (?, ?, ?)",
                {std::int64_t{999}, std::string("future"), std::int64_t{0}});
    try {
        result_store newer(db->location);
        FAIL() << "a database of schema version 999 was opened";
    } catch (const database_error &e) {
        EXPECT_NE(std::string(e.what()).find("schema version 999"), std::string::npos) << e.what();
    }
}

// Each failure is counted once, where the connection meets it, by whether trying again may help.
TEST_P(store, counts_database_errors_by_kind)
{
    const std::string unreachable = db->engine == "postgres"
                                        ? "postgresql://127.0.0.1:1/none?connect_timeout=5"
                                        : db->folder + "/missing/folder/results.db";
    struct failure {
        const char *what;
        std::function<void()> run;
        bool unavailable;
    };
    const std::vector<failure> failures = {
        {"a statement refused", [&] { open_connection(db->location)->query("SELECT nothing"); },
         false},
        {"a database not reached", [&] { open_connection(unreachable); }, true},
    };
    for (const failure &f : failures) {
        const std::uint64_t refused = g_metrics.database_refused,
                            unavailable = g_metrics.database_unavailable;
        EXPECT_THROW(f.run(), database_error) << f.what;
        EXPECT_EQ(g_metrics.database_refused - refused, f.unavailable ? 0u : 1u) << f.what;
        EXPECT_EQ(g_metrics.database_unavailable - unavailable, f.unavailable ? 1u : 0u) << f.what;
    }
}

TEST_P(store, keeps_each_document_exactly_and_once)
{
    result_store s(db->location);
    new_result hostile = kept(1, "<script>alert('x')</script> \"; DROP TABLE results; --");
    const std::vector<insert_outcome> first = s.insert_results({hostile, kept(2), hostile});
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].kind, insert_outcome::kept);
    EXPECT_EQ(first[1].kind, insert_outcome::kept);
    EXPECT_EQ(first[2].kind, insert_outcome::duplicate);
    EXPECT_EQ(first[2].id, first[0].id);
    EXPECT_EQ(s.insert_results({kept(2)})[0].id, first[1].id);
    EXPECT_EQ(s.queued_jobs(), 2);

    // Another document of the same work is a copy of the first, in a later batch or the same.
    new_result copy = kept(3), copy_of_copy = kept(4);
    copy.work_hash = copy_of_copy.work_hash = hostile.work_hash;
    const std::vector<insert_outcome> copies = s.insert_results({copy, copy_of_copy});
    for (const insert_outcome &o : copies) {
        EXPECT_EQ(o.kind, insert_outcome::copy);
        EXPECT_EQ(o.id, first[0].id);
    }
    new_result fresh = kept(5), also_fresh = kept(6);
    also_fresh.work_hash = fresh.work_hash;
    const std::vector<insert_outcome> same_batch = s.insert_results({fresh, also_fresh});
    EXPECT_EQ(same_batch[0].kind, insert_outcome::kept);
    EXPECT_EQ(same_batch[1].kind, insert_outcome::copy);
    EXPECT_EQ(same_batch[1].id, same_batch[0].id);
    EXPECT_EQ(s.queued_jobs(), 3);

    const std::optional<result_row> row = s.find_result(first[0].id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->document, hostile.document);
    EXPECT_EQ(row->fields.cpu, hostile.fields.cpu);
    EXPECT_EQ(row->fields.kernel, hostile.fields.kernel);
    EXPECT_EQ(row->fields.duration_ms, 1001u);
    EXPECT_EQ(row->state, verify_state::pending);
    for (int i = 0; i < figure_count; ++i)
        EXPECT_EQ(row->fields.results[i].display_metric, hostile.fields.results[i].display_metric);
    EXPECT_FALSE(s.find_result(first[1].id + 1000));
}

TEST_P(store, lists_pages_by_time_state_processor_and_figure)
{
    result_store s(db->location);
    std::vector<new_result> batch;
    for (int i = 0; i < 7; ++i)
        batch.push_back(kept(i, i % 2 == 0 ? "PowerPC G4" : "PowerPC G3"));
    std::vector<std::int64_t> ids;
    for (const insert_outcome &o : s.insert_results(batch))
        ids.push_back(o.id);

    // Results 0 to 5 verified with primes figures 50, 10, 30, 30, 20, 40; result 6 stays pending.
    const figure_key primes{test_set::raw, 3, thread_mode::multicore};
    const double values[] = {50, 10, 30, 30, 20, 40};
    for (int i = 0; i < 6; ++i) {
        const std::optional<verification_job> job = s.take_job(0);
        ASSERT_TRUE(job);
        EXPECT_EQ(job->result_id, ids[i]);
        submission f = batch[i].fields;
        f.results[figure_index(primes)].display_metric = values[i];
        s.finish_job(0, *job, verified(), f, 1800000000000, {});
    }
    EXPECT_EQ(s.queued_jobs(), 1);

    result_query q;
    q.workload_suite = "kestrun-cpu-v2";
    q.limit = 3;
    auto all_pages = [&](const result_query &query) { return ids_of_all_pages(s, query); };
    EXPECT_EQ(all_pages(q),
              (std::vector<std::int64_t>{ids[6], ids[5], ids[4], ids[3], ids[2], ids[1], ids[0]}));
    q.order = result_order::oldest;
    q.state = verify_state::verified;
    q.cpu = "PowerPC G3";
    EXPECT_EQ(all_pages(q), (std::vector<std::int64_t>{ids[1], ids[3], ids[5]}));

    // By figure: equal figures in id order, with a page boundary between them.
    q.cpu.clear();
    q.figure = primes;
    q.order = result_order::figure_descending;
    EXPECT_EQ(all_pages(q),
              (std::vector<std::int64_t>{ids[0], ids[5], ids[3], ids[2], ids[4], ids[1]}));
    q.order = result_order::figure_ascending;
    q.cpu = "PowerPC G4";
    EXPECT_EQ(all_pages(q), (std::vector<std::int64_t>{ids[4], ids[2], ids[0]}));
    const std::vector<result_row> top = s.list_results(q);
    EXPECT_EQ(top[0].sort_value, 20.0);
    EXPECT_EQ(top[0].state, verify_state::verified);
    EXPECT_EQ(top[0].simd_kernel, "altivec");
}

// A pending result of `client` that costs `cost` reference CPU-seconds to verify; `serial` makes
// it unique.
new_result queued_for(int serial, char client, double cost)
{
    new_result n = kept(serial % 200 + 1);
    const std::string unique = std::to_string(serial);
    n.claim_hash = "c" + unique;
    n.document_hash = "d" + unique;
    n.work_hash = "w" + unique;
    n.client_hash = std::string(16, client);
    n.cost = cost;
    return n;
}

// A part of a processor name is looked up among the names kept, then each matching name's runs;
// past a few dozen names, among the runs themselves: the same pages either way. A model is a
// filter of its own, and its page reads its verified runs from one index.
TEST_P(store, finds_runs_by_part_of_a_processor_name_and_by_model)
{
    result_store s(db->location);
    std::vector<new_result> batch;
    std::vector<std::string> cpus;
    for (int i = 0; i < 80; ++i) {
        cpus.push_back(i % 8 == 7 ? "750CXe" : "PowerPC G4 7447A n" + std::to_string(i));
        batch.push_back(kept(i + 1, cpus.back().c_str()));
        batch.back().fields.model = i % 2 == 0 ? "PowerMac3,6 MacRISC3" : "iMac G3";
    }
    std::vector<std::int64_t> ids;
    for (const insert_outcome &o : s.insert_results(batch))
        ids.push_back(o.id);
    // Every third verified, the others rejected.
    for (int i = 0; i < 80; ++i) {
        const std::optional<verification_job> job = s.take_job(0);
        ASSERT_TRUE(job);
        ASSERT_EQ(job->result_id, ids[static_cast<std::size_t>(i)]);
        verdict v = verified();
        if (i % 3 != 0) {
            v.state = verify_state::rejected;
            v.kernel.clear();
            v.row = "raw.primes.all";
        }
        s.finish_job(0, *job, v, batch[static_cast<std::size_t>(i)].fields, 1800000000000, {});
    }
    result_query q;
    q.workload_suite = "kestrun-cpu-v2";
    q.limit = 7;
    auto expected = [&](const std::string &part, bool newest, const std::string &model,
                        const std::string &family) {
        std::vector<std::int64_t> out;
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const std::size_t i = newest ? ids.size() - 1 - k : k;
            std::string lowered = cpus[i];
            for (char &c : lowered)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lowered.find(part) != std::string::npos &&
                (model.empty() || (i % 2 == 0) == (model == "PowerMac3,6")) &&
                (family.empty() || (cpus[i] == "750CXe") == (family == "G3")))
                out.push_back(ids[i]);
        }
        return out;
    };
    auto all_pages = [&](const result_query &query) { return ids_of_all_pages(s, query); };
    // "n1" is in 11 names, "g4" in 70 (more than are looked up one by one), "750" in one, "0"
    // in 9, "g4 7447a n1%" in none.
    for (const char *text : {"n1", "G4", "750", "0", "g4 7447a n1%", ""})
        for (bool newest : {true, false})
            for (const char *model : {"", "PowerMac3,6"})
                for (const char *family : {"", "G3"}) {
                    SCOPED_TRACE(std::string(text) + (newest ? " newest " : " oldest ") + model +
                                 " " + family);
                    q.text = text;
                    q.model = model;
                    q.family = family;
                    q.order = newest ? result_order::newest : result_order::oldest;
                    std::string lowered = text;
                    for (char &c : lowered)
                        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    EXPECT_EQ(all_pages(q), expected(lowered, newest, model, family));
                }
    q.family.clear();
    // Verified runs only, as the front page lists them.
    q.text = "n1";
    q.model.clear();
    q.order = result_order::newest;
    q.state = verify_state::verified;
    for (const result_row &r : s.list_results(q))
        EXPECT_EQ(r.state, verify_state::verified);

    // The model's verified runs, each with its identifier and its mean.
    const std::optional<result_row> first = s.find_result(ids[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->model_id, "PowerMac3,6");
    EXPECT_EQ(s.find_result(ids[1])->model_id, "iMac");
    const std::vector<model_run> runs =
        s.model_runs("kestrun-cpu-v2", "PowerMac3,6", test_set::raw, thread_mode::multicore);
    ASSERT_FALSE(runs.empty());
    for (const model_run &r : runs) {
        const std::optional<result_row> row = s.find_result(r.id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->state, verify_state::verified);
        EXPECT_EQ(row->model_id, "PowerMac3,6");
        EXPECT_EQ(r.cpu, row->fields.cpu);
        EXPECT_EQ(r.mean, row->figure_mean(test_set::raw, thread_mode::multicore));
        EXPECT_GT(r.mean, 0.0);
    }
    EXPECT_TRUE(
        s.model_runs("kestrun-cpu-v2", "iMac G3", test_set::raw, thread_mode::multicore).empty());
}

// Workers take jobs in the order of their virtual finish time (storage/queue.h): each client's
// next job before anyone's second; a light job before the heavy ones of any number of clients;
// and a heavy job once it has had its share, however many newcomers come before it.
TEST_P(store, takes_jobs_in_a_fair_order)
{
    result_store s(db->location);
    int serial = 0;
    auto queue = [&](char client, double cost) {
        return s.insert_results({queued_for(++serial, client, cost)})[0].id;
    };
    auto take = [&] {
        const std::optional<verification_job> job = s.take_job(0);
        if (!job)
            return std::int64_t{0};
        s.finish_job(0, *job, verified(), job_fields(*job), 1800000000000, {});
        return job->result_id;
    };

    for (int i = 0; i < 4; ++i)
        queue('f', 1.0);
    queue('h', 1.0);
    queue('h', 1.0);
    std::vector<std::int64_t> order;
    while (const std::int64_t id = take())
        order.push_back(id);
    // Ids 1 to 4 are one client's, 5 and 6 another's.
    EXPECT_EQ(order, (std::vector<std::int64_t>{1, 5, 2, 6, 3, 4}));

    std::vector<new_result> flood;
    for (int round = 0; round < 2; ++round)
        for (int client = 0; client < 40; ++client)
            flood.push_back(queued_for(++serial, static_cast<char>(128 + client), 50.0));
    s.insert_results(flood);
    take(); // in progress when the light job comes
    const std::int64_t light = queue('h', 1.0);
    EXPECT_EQ(take(), light);
    while (take() != 0) {}

    const std::int64_t heavy = queue('H', 10.0);
    int before = 0;
    while (before < 100 && (queue(static_cast<char>('a' + before % 20), 1.0), take()) != heavy)
        ++before;
    // Half the service for each of the two clients waiting: about 18 light jobs.
    EXPECT_GT(before, 12);
    EXPECT_LT(before, 25);
    EXPECT_EQ(s.queued().jobs, 1);
}

// Rejected and unverifiable results lose their document once their verdict is old enough; every
// other result, and every field, stays.
TEST_P(store, drops_only_the_documents_of_old_refusals)
{
    result_store s(db->location);
    std::vector<new_result> batch;
    for (int i = 0; i < 4; ++i)
        batch.push_back(kept(i + 1));
    batch[0].decided = {verify_state::rejected, "", "raw.primes.multicore", "made up", 0.0};
    batch[1].decided = {verify_state::unverifiable, "", "", "too wide", 0.0};
    batch[2].decided = batch[0].decided;
    batch[2].received_ms += 10 * 86400000ll; // decided ten days later
    s.insert_results(batch);                 // the fourth pending
    EXPECT_EQ(s.drop_old_documents(batch[0].received_ms + 86400000), 2);
    EXPECT_EQ(s.drop_old_documents(batch[0].received_ms + 86400000), 0);
    const std::vector<result_row> rows = [&] {
        std::vector<result_row> out;
        for (std::int64_t id = 1; id <= 4; ++id)
            out.push_back(*s.find_result(id));
        return out;
    }();
    EXPECT_EQ(rows[0].document, "");
    EXPECT_EQ(rows[1].document, "");
    EXPECT_EQ(rows[2].document, batch[2].document);
    EXPECT_EQ(rows[3].document, batch[3].document);
    EXPECT_EQ(rows[0].verdict_reason, "made up");
    EXPECT_EQ(rows[0].fields.cpu, batch[0].fields.cpu);
    EXPECT_EQ(rows[1].state, verify_state::unverifiable);
}

TEST_P(store, gives_each_job_to_one_worker_and_keeps_it_until_finished)
{
    std::vector<std::int64_t> ids;
    {
        result_store s(db->location);
        for (const insert_outcome &o : s.insert_results({kept(1), kept(2)}))
            ids.push_back(o.id);
        const std::optional<verification_job> a = s.take_job(0), b = s.take_job(1);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->result_id, ids[0]);
        EXPECT_EQ(b->result_id, ids[1]);
        EXPECT_EQ(a->document, kept(1).document);
        EXPECT_FALSE(s.take_job(2));
        s.return_job(1, *b);
        const std::optional<verification_job> again = s.take_job(2);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->result_id, ids[1]);

        verdict rejected;
        rejected.state = verify_state::rejected;
        rejected.row = "raw.primes.singlecore"; // as an older release named the figure
        rejected.reason = "checksum 1 is not 2";
        s.finish_job(2, *again, rejected, submission{}, 1800000000000, {});
        const std::optional<result_row> row = s.find_result(ids[1]);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->state, verify_state::rejected);
        EXPECT_EQ(row->verdict_row, "raw.primes.one");
        EXPECT_EQ(row->verdict_reason, "checksum 1 is not 2");
        // Job a is still held when the service stops without finishing it.
    }
    result_store restarted(db->location);
    const std::optional<verification_job> resumed = restarted.take_job(0);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->result_id, ids[0]);
}

// Several instances share one PostgreSQL queue: a job held by one is skipped by the others, and
// is free again the moment its holder's connection ends.
TEST(postgres_store, instances_share_the_queue)
{
    const std::unique_ptr<scratch_database> db = make_scratch_database("postgres");
    if (!db)
        GTEST_SKIP() << postgres_missing;
    auto first = std::make_unique<result_store>(db->location);
    result_store second(db->location);
    const std::int64_t id = first->insert_results({kept(1)})[0].id;
    ASSERT_TRUE(first->take_job(0));
    EXPECT_FALSE(second.take_job(0));
    first.reset();
    // The server releases the lock as soon as it sees the connection end.
    std::optional<verification_job> taken;
    for (int tries = 0; !taken && tries < 100; ++tries) {
        taken = second.take_job(0);
        if (!taken)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->result_id, id);
}

// A database kept by the first version of the service gains what the pages read when it is
// opened: each result's family, clock and model, each processor's spread and the percentile
// points, the processor names that a filter reads.
TEST_P(store, fills_what_the_pages_read_for_results_kept_before)
{
    const char *cpus[] = {"PowerPC 7447A, altivec supported", "PowerPC 7447A, altivec supported",
                          "750CXe"};
    const char *models[] = {"PowerBook5,8 1.5 GHz", "PowerMac10,2 1.25GHz", "iMac G3 600 MHz"};
    {
        result_store s(db->location);
        std::vector<new_result> batch;
        for (int i = 0; i < 3; ++i) {
            batch.push_back(kept(i, cpus[i]));
            batch.back().fields.model = models[i];
        }
        // Kept before copies and impossible times were refused: run 4 has run 1's work, run 5
        // a measured run of a twentieth of a second.
        batch.push_back(kept(3, cpus[0], 0));
        new_result fast = kept(4, cpus[0]);
        nlohmann::json d = nlohmann::json::parse(fast.document);
        nlohmann::json &m = d["score_details"]["raw_tests"][0]["singlecore"];
        m["seconds"] = m["seconds"].get<double>() / 8.75;
        m["rate"] = m["display_metric"] = m["rate"].get<double>() * 8.75;
        fast.document = d.dump();
        ASSERT_EQ(read_submission(fast.document, &fast.fields).status, 0);
        batch.push_back(fast);
        s.insert_results(batch);
        for (int i = 0; i < 5; ++i) {
            const std::optional<verification_job> job = s.take_job(0);
            ASSERT_TRUE(job);
            submission f{};
            ASSERT_EQ(read_submission(job->document, &f).status, 0);
            f.model = models[std::min<std::int64_t>(job->result_id, 3) - 1];
            verdict v = verified();
            if (processor_family(f.cpu) == "G3")
                v.kernel = "scalar";
            s.finish_job(0, *job, v, f, 1800000000000, {});
        }
    }
    // Back to the first schema, with the results and their figures.
    open_connection(db->location)
        ->run_script(
            "DROP INDEX results_by_model; DROP TABLE processor_names; "
            "ALTER TABLE results DROP COLUMN model_id; "
            "DROP TABLE verification_clock; DROP INDEX verification_jobs_in_order; "
            "ALTER TABLE verification_jobs DROP COLUMN finish; "
            "DROP TABLE operator_actions; DROP TABLE blocked_clients; DROP TABLE reports; "
            "ALTER TABLE results DROP COLUMN withdrawn_ms; "
            "ALTER TABLE results DROP COLUMN withdrawn_reason; "
            "DROP INDEX results_by_work; DROP INDEX results_by_family_client; "
            "DROP INDEX verification_jobs_by_client; "
            "DROP INDEX results_by_verdict_time; "
            "ALTER TABLE results DROP COLUMN work_hash; "
            "ALTER TABLE results DROP COLUMN mean_all; "
            "ALTER TABLE results DROP COLUMN mean_raw_multicore; "
            "ALTER TABLE results DROP COLUMN mean_raw_singlecore; "
            "ALTER TABLE results DROP COLUMN mean_real_multicore; "
            "ALTER TABLE results DROP COLUMN mean_real_singlecore; "
            "ALTER TABLE results DROP COLUMN outlier_factor; "
            "ALTER TABLE verification_jobs DROP COLUMN client_hash; "
            "ALTER TABLE verification_jobs DROP COLUMN cost; "
            "DROP TABLE cpu_summaries; DROP TABLE figure_quantiles; "
            "DROP INDEX results_by_family; DROP INDEX figures_by_cpu_clock; "
            "ALTER TABLE results DROP COLUMN family; "
            "ALTER TABLE results DROP COLUMN clock_mhz; "
            "ALTER TABLE results DROP COLUMN claim_edited_ms; "
            "ALTER TABLE figures DROP COLUMN clock_mhz; "
            "DELETE FROM schema_migrations WHERE version >= 2");

    result_store s(db->location);
    EXPECT_EQ(s.schema_version(), sqlite_migrations.back().version);
    const std::optional<result_row> first = s.find_result(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->family, "G4");
    EXPECT_EQ(first->clock_mhz, 1500);
    EXPECT_EQ(first->model_id, "PowerBook5,8");
    result_query named;
    named.workload_suite = first->fields.workload_suite;
    named.text = "7447a";
    EXPECT_EQ(s.list_results(named).size(), 4u); // the kept names are found again
    const std::optional<processor_summary> g4 =
        s.find_processor(first->fields.workload_suite, cpus[0]);
    ASSERT_TRUE(g4);
    ASSERT_EQ(g4->groups.size(), 3u); // every run, 1250 MHz, 1500 MHz
    EXPECT_EQ(g4->groups[0].runs, 2);
    EXPECT_EQ(g4->groups[1].clock_mhz, 1250);
    EXPECT_EQ(g4->groups[2].clock_mhz, 1500);
    const figure_points points = s.find_figure_points(first->fields.workload_suite);
    EXPECT_EQ(points.runs[0], 3);
    EXPECT_EQ(points.points[0].size(), 3u);
    ranking_query q;
    q.workload_suite = first->fields.workload_suite;
    q.family = "G3";
    const std::vector<ranked_processor> g3 = s.rank_processors(q)[3];
    ASSERT_EQ(g3.size(), 1u);
    EXPECT_EQ(g3[0].cpu, "750CXe");

    // Runs that the checks of today refuse are rejected, out of every summary.
    const std::optional<result_row> copy = s.find_result(4), fast = s.find_result(5);
    ASSERT_TRUE(copy && fast);
    EXPECT_EQ(copy->state, verify_state::rejected);
    EXPECT_EQ(copy->verdict_reason, "the measurements of this run are those of run 1");
    EXPECT_EQ(fast->state, verify_state::rejected);
    EXPECT_EQ(fast->verdict_row, "raw.native_integer.one");
    EXPECT_NE(fast->verdict_reason.find("a measurement of 0.05 s"), std::string::npos)
        << fast->verdict_reason;
    EXPECT_GT(first->means.all, 0.0);
    EXPECT_EQ(first->outlier_factor, 0.0);
}

// A database kept before the checks of version 6: a re-timed copy was a run of its own, a kernel
// was not held to the processor, outliers were judged run by run (a ratchet could mark honest
// runs). Opened by this service, every kept run is held to today's checks: the older of two runs
// of the same work stays and the newer is rejected naming it, a run of a kernel its processor
// lacks is rejected naming both, and outliers are judged again against every client's median.
TEST_P(store, holds_runs_kept_before_to_the_checks_of_today)
{
    std::int64_t honest = 0;
    {
        result_store s(db->location);
        std::vector<new_result> batch;
        for (int i = 0; i < 7; ++i)
            batch.push_back(kept(i + 1, "PowerPC G4 7447A"));
        // Run 8: run 1 with one time a millisecond longer, under a hash that counted the times.
        new_result retimed = kept(8, "PowerPC G4 7447A", 1);
        nlohmann::json d = nlohmann::json::parse(retimed.document);
        nlohmann::json &m = d["score_details"]["real_tests"][6]["singlecore"];
        m["rate"] = m["display_metric"] = m["rate"].get<double>() * m["seconds"].get<double>() /
                                          (m["seconds"].get<double>() + 0.001);
        m["seconds"] = m["seconds"].get<double>() + 0.001;
        retimed.document = d.dump();
        ASSERT_EQ(read_submission(retimed.document, &retimed.fields).status, 0);
        batch.push_back(retimed);
        // Run 9: a G3 whose RAW suite ran AltiVec.
        batch.push_back(kept(9, "750GX"));
        s.insert_results(batch);
        while (const std::optional<verification_job> job = s.take_job(0))
            s.finish_job(0, *job, verified(), job_fields(*job), 1800000000000, {});
        for (std::int64_t id = 1; id <= 9; ++id)
            ASSERT_EQ(s.find_result(id)->state, verify_state::verified) << id;
        // Run 7 as a ratchet left it: an outlier, out of the figures.
        honest = 7;
        open_connection(db->location)
            ->run_script("UPDATE results SET outlier_factor = 2.9 WHERE id = 7; "
                         "DELETE FROM figures WHERE result_id = 7");
    }
    // Back to version 5: the fair queue's order undone as well.
    open_connection(db->location)
        ->run_script("DROP TABLE verification_clock; DROP INDEX verification_jobs_in_order; "
                     "ALTER TABLE verification_jobs DROP COLUMN finish; "
                     "ALTER TABLE verification_jobs ADD COLUMN turn BIGINT NOT NULL DEFAULT 0; "
                     "CREATE INDEX verification_jobs_by_turn ON verification_jobs (turn, result_id); "
                     "DELETE FROM schema_migrations WHERE version >= 6");
    result_store s(db->location);
    const std::optional<result_row> copy = s.find_result(8), g3 = s.find_result(9),
                                    original = s.find_result(1), ratcheted = s.find_result(honest);
    ASSERT_TRUE(copy && g3 && original && ratcheted);
    EXPECT_EQ(original->state, verify_state::verified);
    EXPECT_EQ(copy->state, verify_state::rejected);
    EXPECT_EQ(copy->verdict_reason, "the measurements of this run are those of run 1");
    EXPECT_EQ(g3->state, verify_state::rejected);
    EXPECT_EQ(g3->verdict_row, "raw.extended_instructions.all");
    EXPECT_NE(g3->verdict_reason.find("the AltiVec kernel, which no 750 (G3) has"),
              std::string::npos)
        << g3->verdict_reason;
    EXPECT_EQ(ratcheted->outlier_factor, 0.0);
    // Ranked again, with the other six; the copy and the G3 in no summary.
    const std::optional<processor_summary> g4 =
        s.find_processor(original->fields.workload_suite, "PowerPC G4 7447A");
    ASSERT_TRUE(g4);
    EXPECT_EQ(g4->groups[0].runs, 7);
    EXPECT_FALSE(s.find_processor(original->fields.workload_suite, "750GX"));
    // The work is hashed as this service hashes it: run 1's work again is a copy of run 1.
    new_result again = kept(10, "PowerPC G4 7447A", 1);
    again.work_hash = work_hash_of(again.fields);
    const insert_outcome o = s.insert_results({again})[0];
    EXPECT_EQ(o.kind, insert_outcome::copy);
    EXPECT_EQ(o.id, 1);
}

// The operator's command works on a store of its own, as another process does on the same file
// or server.
TEST_P(store, a_withdrawn_run_leaves_every_ranking_until_it_is_restored)
{
    result_store s(db->location);
    // Runs 1 to 5 verified, every figure 1, 2, 3, 4 and 10 times a base; run 6 waits.
    const double speeds[] = {1, 2, 3, 4, 10, 60};
    std::vector<new_result> batch;
    for (int i = 0; i < 6; ++i)
        batch.push_back(kept_at_speed(i + 1, speeds[i]));
    s.insert_results(batch);
    for (int i = 0; i < 5; ++i) {
        const std::optional<verification_job> job = s.take_job(0);
        ASSERT_TRUE(job);
        const submission f = job_fields(*job);
        s.finish_job(0, *job, verified(), f, 1800000000000, {});
        s.summarise_processor(0, f);
    }
    const figure_key primes{test_set::raw, 3, thread_mode::multicore};
    const double base = batch[0].fields.results[figure_index(primes)].display_metric;
    const std::string suite = batch[0].fields.workload_suite;
    const auto primes_spread = [&] {
        const std::optional<processor_summary> p = s.find_processor(suite, "PowerPC G4");
        return p ? p->groups.front().figures[figure_index(primes)] : spread{};
    };
    result_query verified_list;
    verified_list.workload_suite = suite;
    verified_list.state = verify_state::verified;
    const auto listed = [&](result_query q) {
        std::vector<std::int64_t> ids;
        for (const result_row &r : s.list_results(q))
            ids.push_back(r.id);
        return ids;
    };
    result_query by_primes = verified_list;
    by_primes.figure = primes;
    by_primes.order = result_order::figure_descending;
    ranking_query ranking;
    ranking.workload_suite = suite;

    struct standing_case {
        const char *after;
        std::int64_t runs;
        double median, maximum, share_of_fifth; // in bases
        std::vector<std::int64_t> verified, by_figure;
    };
    const auto expect_standing = [&](const standing_case &k) {
        const spread p = primes_spread();
        EXPECT_EQ(p.runs, k.runs) << k.after;
        EXPECT_NEAR(p.median, k.median * base, 1e-9 * base) << k.after;
        EXPECT_NEAR(p.maximum, k.maximum * base, 1e-9 * base) << k.after;
        EXPECT_EQ(s.rank_processors(ranking)[3].at(0).runs, k.runs) << k.after;
        EXPECT_EQ(s.rank_by_mean(ranking).at(0).runs, k.runs) << k.after;
        EXPECT_EQ(listed(verified_list), k.verified) << k.after;
        EXPECT_EQ(listed(by_primes), k.by_figure) << k.after;
        EXPECT_DOUBLE_EQ(s.shares_beaten(batch[4].fields)[figure_index(primes)], k.share_of_fifth)
            << k.after;
    };
    expect_standing({"verified", 5, 3, 10, 0.8, {5, 4, 3, 2, 1}, {5, 4, 3, 2, 1}});

    result_store command(db->location);
    visitor_report report{0, 5, 1800000000000, std::string(16, 'v'), "impossible", "too fast"};
    ASSERT_EQ(command.add_report(report), report_outcome::kept);
    ASSERT_TRUE(command.withdraw_run(5, "times divided by 1.9", "alice"));
    EXPECT_FALSE(command.withdraw_run(5, "again", "alice"));
    EXPECT_FALSE(command.withdraw_run(99, "no such run", "alice"));
    expect_standing({"withdrawn", 4, 2.5, 4, 1.0, {4, 3, 2, 1}, {4, 3, 2, 1}});
    // Kept whole, with its verdict, among the withdrawn runs; its open report closed.
    const std::optional<result_row> w = s.find_result(5);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->state, verify_state::verified);
    EXPECT_TRUE(w->withdrawn());
    EXPECT_EQ(w->withdrawn_reason, "times divided by 1.9");
    EXPECT_EQ(w->document, batch[4].document);
    EXPECT_EQ(std::string(shown_state(*w)), "withdrawn");
    result_query withdrawn_list = verified_list;
    withdrawn_list.state.reset();
    withdrawn_list.withdrawn = true;
    EXPECT_EQ(listed(withdrawn_list), (std::vector<std::int64_t>{5}));
    const std::vector<visitor_report> closed = s.find_reports(5, false);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].outcome, "withdrawn");
    EXPECT_GT(closed[0].closed_ms, 0);
    EXPECT_TRUE(s.find_reports(0, true).empty());

    ASSERT_TRUE(command.restore_run(5, "mistaken", "bob"));
    EXPECT_FALSE(command.restore_run(5, "again", "bob"));
    expect_standing({"restored", 5, 3, 10, 0.8, {5, 4, 3, 2, 1}, {5, 4, 3, 2, 1}});

    // Withdrawn again, it is no peer in the outlier median either: four runs are too few to call
    // run 6, twenty times as fast as their median, an outlier.
    ASSERT_TRUE(command.withdraw_run(5, "times divided by 1.9", "alice"));
    const std::optional<verification_job> job = s.take_job(0);
    ASSERT_TRUE(job);
    EXPECT_EQ(s.finish_job(0, *job, verified(), job_fields(*job), 1800000000000, {}), 0.0);

    const std::vector<operator_action> actions = s.find_actions("run 5", 10);
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[0].action, "withdraw");
    EXPECT_EQ(actions[1].action, "restore");
    EXPECT_EQ(actions[1].operator_name, "bob");
    EXPECT_EQ(actions[1].reason, "mistaken");
    EXPECT_EQ(actions[2].operator_name, "alice");
    EXPECT_GT(actions[2].at_ms, 0);
}

// Runs verified again keep their verdict until the new one is written, and wait in the queue as
// one client among the uploaders.
TEST_P(store, verifies_runs_again_as_one_client_of_the_queue)
{
    result_store s(db->location);
    s.insert_results({kept(1), kept(2), kept(3)});
    verdict rejected;
    rejected.state = verify_state::rejected;
    rejected.reason = "checksum 1 is not 2";
    for (int i = 1; i <= 3; ++i) {
        const std::optional<verification_job> job = s.take_job(0);
        ASSERT_TRUE(job);
        EXPECT_FALSE(job->again);
        const submission f = job_fields(*job);
        s.finish_job(0, *job, i == 3 ? rejected : verified(), f, 1800000000000, {});
        s.summarise_processor(0, f);
    }
    const std::string suite = kept(1).fields.workload_suite;
    const auto runs = [&] { return s.find_processor(suite, "PowerPC G4")->groups[0].runs; };
    ASSERT_EQ(runs(), 2);

    result_store command(db->location);
    EXPECT_EQ(command.reverify_runs(0, verify_state::verified, "verifier changed", "alice"), 2);
    EXPECT_EQ(command.reverify_runs(0, std::nullopt, "and the rest", "alice"), 1);
    EXPECT_EQ(command.reverify_runs(1, std::nullopt, "queued already", "alice"), 0);
    EXPECT_EQ(s.queued_jobs(), 3);
    EXPECT_TRUE(s.queued_for_verification(1));
    EXPECT_EQ(s.find_result(1)->state, verify_state::verified);
    EXPECT_EQ(runs(), 2);

    // An upload after them is taken before the operator's second at the latest: the operator's
    // jobs are one client's in the fair queue.
    new_result upload = kept(4);
    upload.client_hash = std::string(16, 'u');
    s.insert_results({upload});
    std::vector<std::int64_t> order;
    while (const std::optional<verification_job> job = s.take_job(0)) {
        order.push_back(job->result_id);
        EXPECT_EQ(job->again, job->result_id != 4);
        const submission f = job_fields(*job);
        // Run 1 fails now; run 3 passes; each new verdict replaces the kept one.
        s.finish_job(0, *job, job->result_id == 1 ? rejected : verified(), f, 1900000000000, {});
        s.summarise_processor(0, f);
    }
    ASSERT_EQ(order.size(), 4u);
    EXPECT_LE(std::find(order.begin(), order.end(), 4) - order.begin(), 1);
    order.erase(std::find(order.begin(), order.end(), 4));
    EXPECT_EQ(order, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(s.find_result(1)->state, verify_state::rejected);
    EXPECT_EQ(s.find_result(3)->state, verify_state::verified);
    EXPECT_EQ(runs(), 3); // 2, 3 and 4
    EXPECT_EQ(s.find_actions("", 10).size(), 2u);
}

TEST_P(store, keeps_reports_and_blocks_for_the_operator)
{
    result_store s(db->location);
    s.insert_results({kept(1)});
    struct report_case {
        std::int64_t run;
        char client;
        report_outcome outcome;
    };
    for (const report_case &k : std::vector<report_case>{{1, 'a', report_outcome::kept},
                                                         {1, 'a', report_outcome::repeated},
                                                         {1, 'b', report_outcome::kept},
                                                         {99, 'a', report_outcome::no_such_run}})
        EXPECT_EQ(s.add_report(
                      {0, k.run, 1800000000000, std::string(16, k.client), "copy", "<b>note</b>"}),
                  k.outcome)
            << k.run << k.client;
    const std::vector<visitor_report> open = s.find_reports(0, true);
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].note, "<b>note</b>");
    EXPECT_EQ(s.dismiss_reports({open[0].id, 99}, "no copy found", "alice"), 1);
    EXPECT_EQ(s.dismiss_reports({open[0].id}, "again", "alice"), 0);
    EXPECT_EQ(s.find_reports(1, true).size(), 1u);
    EXPECT_EQ(s.find_reports(1, false).size(), 2u);
    // Closed, the client may report the run again.
    EXPECT_EQ(s.add_report({0, 1, 1800000000001, std::string(16, 'a'), "other", ""}),
              report_outcome::kept);

    const std::int64_t now = now_milliseconds();
    s.block_client({"192.0.2.0/24", now, now + 3600000, "flood"}, "alice");
    s.block_client({"2001:db8::/48", now, 0, "spam"}, "alice");
    s.block_client({"198.51.100.7/32", now - 7200000, now - 3600000, "ended"}, "alice");
    s.block_client({"192.0.2.0/24", now, 0, "flood, for good"}, "alice"); // replaces the first
    const std::vector<client_block> in_force = s.client_blocks(now);
    ASSERT_EQ(in_force.size(), 2u);
    EXPECT_EQ(in_force[0].network, "192.0.2.0/24");
    EXPECT_EQ(in_force[0].until_ms, 0);
    EXPECT_EQ(in_force[0].reason, "flood, for good");
    EXPECT_EQ(s.client_blocks().size(), 3u);
    EXPECT_TRUE(s.unblock_client("2001:db8::/48", "", "bob"));
    EXPECT_FALSE(s.unblock_client("2001:db8::/48", "", "bob"));
    EXPECT_EQ(s.client_blocks(now).size(), 1u);
    const std::vector<operator_action> actions = s.find_actions("", 100);
    ASSERT_EQ(actions.size(), 6u); // a dismissal, four blocks, an unblock
    EXPECT_EQ(actions[0].action, "unblock");
    EXPECT_EQ(actions[5].subject, "report " + std::to_string(open[0].id));
}

} // namespace
