#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "results/storage/store.h"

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
    EXPECT_EQ(again.schema_version(), static_cast<int>(sqlite_migrations.size()));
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
    auto all_pages = [&](result_query query) {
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
    };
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
            v.row = "raw.primes.multicore";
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
    auto all_pages = [&](result_query query) {
        std::vector<std::int64_t> seen;
        for (;;) {
            const std::vector<result_row> page = s.list_results(query);
            for (const result_row &r : page)
                seen.push_back(r.id);
            if (page.size() < static_cast<std::size_t>(query.limit))
                return seen;
            query.after = true;
            query.after_id = page.back().id;
        }
    };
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

// Workers take each client's next job in turn: a flood of one client waits behind the first job
// of everyone else.
TEST_P(store, takes_jobs_client_by_client)
{
    result_store s(db->location);
    std::vector<new_result> flood;
    for (int i = 0; i < 4; ++i) {
        flood.push_back(kept(i + 1));
        flood.back().client_hash = std::string(16, 'f');
    }
    s.insert_results(flood);
    new_result honest = kept(5), second = kept(6);
    honest.client_hash = second.client_hash = std::string(16, 'h');
    s.insert_results({honest});
    s.insert_results({second});
    std::vector<std::int64_t> order;
    while (const std::optional<verification_job> job = s.take_job(0)) {
        order.push_back(job->result_id);
        s.finish_job(0, *job, verified(), job_fields(*job), 1800000000000, {});
    }
    // Ids 1 to 4 are the flood's, 5 and 6 the other client's.
    EXPECT_EQ(order, (std::vector<std::int64_t>{1, 5, 2, 6, 3, 4}));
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
        rejected.row = "raw.primes.singlecore";
        rejected.reason = "checksum 1 is not 2";
        s.finish_job(2, *again, rejected, submission{}, 1800000000000, {});
        const std::optional<result_row> row = s.find_result(ids[1]);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->state, verify_state::rejected);
        EXPECT_EQ(row->verdict_row, "raw.primes.singlecore");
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
            s.finish_job(0, *job, verified(), f, 1800000000000, {});
        }
    }
    // Back to the first schema, with the results and their figures.
    open_connection(db->location)
        ->run_script(
            "DROP INDEX results_by_model; DROP TABLE processor_names; "
            "ALTER TABLE results DROP COLUMN model_id; "
            "DROP INDEX results_by_work; DROP INDEX results_by_family_mean; "
            "DROP INDEX verification_jobs_by_turn; DROP INDEX verification_jobs_by_client; "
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
            "ALTER TABLE verification_jobs DROP COLUMN turn; "
            "DROP TABLE cpu_summaries; DROP TABLE figure_quantiles; "
            "DROP INDEX results_by_family; DROP INDEX figures_by_cpu_clock; "
            "ALTER TABLE results DROP COLUMN family; "
            "ALTER TABLE results DROP COLUMN clock_mhz; "
            "ALTER TABLE results DROP COLUMN claim_edited_ms; "
            "ALTER TABLE figures DROP COLUMN clock_mhz; "
            "DELETE FROM schema_migrations WHERE version >= 2");

    result_store s(db->location);
    EXPECT_EQ(s.schema_version(), static_cast<int>(sqlite_migrations.size()));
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
    EXPECT_EQ(fast->verdict_row, "raw.native_integer.singlecore");
    EXPECT_NE(fast->verdict_reason.find("a measurement of 0.05 s"), std::string::npos)
        << fast->verdict_reason;
    EXPECT_GT(first->means.all, 0.0);
    EXPECT_EQ(first->outlier_factor, 0.0);
}

} // namespace
