#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "results/intake/document.h"
#include "results/storage/database.h"
#include "results/storage/moderation.h"
#include "results/storage/queue.h"
#include "results/storage/rows.h"
#include "results/verification/verdict.h"

// The measured work of a run: SHA-256 of every measurement's iterations, threads and checksum, in
// document order. The times are left out: another document of the same work, however re-timed,
// is a copy.
std::string work_hash_of(const submission &fields);

// How long the percentile points read once serve the run pages of this process. They are
// brought up to date when their runs grow by a hundredth (refresh_figure_points), so a page may
// be that much and this long behind.
inline constexpr std::int64_t points_reuse_ms = 30000;

struct insert_outcome {
    enum kind_t {
        kept,      // kept under `id`
        duplicate, // the same document was kept before, under `id`
        copy,      // another document of the same work was kept before, under `id`
        busy,      // the client's queued work would pass its bound: not kept
        full,      // the whole queue's work would pass its bound: not kept
    } kind = kept;
    std::int64_t id = 0;
};

struct migration {
    int version;
    const char *name;
    const char *sql;
};
extern const std::vector<migration> sqlite_migrations;
extern const std::vector<migration> postgres_migrations;

// The results database: SQLite or PostgreSQL behind the same statements. Thread-safe: every call
// takes a connection of its own (verification workers keep theirs, numbered by `worker`, from
// taking a job to finishing it). Failures throw database_error, or database_unavailable when the
// database cannot serve for now.
class result_store {
  public:
    // Connects, applies the migrations this database lacks (under a lock, so that instances
    // starting together apply each once) and refuses a database newer than this service.
    // The outlier rule applies to the results kept before version 6.
    explicit result_store(const std::string &location, const outlier_rule &outliers = {});
    ~result_store();

    bool postgres() const { return postgres_; }
    int schema_version() const { return schema_version_; }

    // Keeps a batch in one transaction and queues each new pending result for verification at
    // its client's fair place (see queue.h). A pending result that would take its client's
    // queued work, or the whole queue's, past `bounds` is refused (busy, full).
    std::vector<insert_outcome> insert_results(const std::vector<new_result> &batch,
                                               const queue_bounds &bounds = {});
    // Queues results kept before for verification, each at its client's fair place, in one
    // transaction (no bound applies: the caller decides).
    void enqueue(const std::vector<queue_entry> &entries);
    std::optional<result_row> find_result(std::int64_t id);
    // The results of these ids that exist, in the order given.
    std::vector<result_row> find_results(const std::vector<std::int64_t> &ids);
    std::vector<result_row> list_results(const result_query &query);
    // Every verified run of a model in a workload suite, in no order, with its mean of this
    // suite and thread mode.
    std::vector<model_run> model_runs(const std::string &workload_suite, const std::string &model,
                                      test_set set, thread_mode mode);

    // The result whose claim code has this SHA-256, and naming it: false when no result has it.
    std::optional<result_row> find_claimed(const std::string &claim_hash);
    bool edit_claim(const std::string &claim_hash, const std::string &display_name,
                    const std::string &note, std::int64_t now_ms);

    // The spread of the verified runs of one processor name; nullopt when it has none.
    std::optional<processor_summary> find_processor(const std::string &workload_suite,
                                                    const std::string &cpu);
    // For every test, the processors ranked by their median figure, the best (fastest) first for
    // ranking_order::best; one query for all of them.
    rankings rank_processors(const ranking_query &query);
    // The processors ranked by the median of their runs' figure_mean(query.set, query.mode).
    std::vector<ranked_processor> rank_by_mean(const ranking_query &query);
    figure_points find_figure_points(const std::string &workload_suite);
    // The share (0 to 1) of its workload suite's ranked runs that each of a run's 44 figures
    // beats (see share_beaten); -1 where no run is ranked. Up to quantile_points runs they are
    // counted from the figures; beyond, read from the percentile points, as read within the
    // last points_reuse_ms.
    std::array<double, figure_count> shares_beaten(const submission &run);

    // Brings the percentile points of a suite of more than quantile_points ranked runs up to date
    // where their count has grown by a hundredth, or when they are older than `max_age_ms` and
    // the count has changed at all, or when `force` says so. Several instances may call it: one
    // refreshes at a time.
    void refresh_figure_points(bool force, std::int64_t max_age_ms = 600000);
    // Every summary and every set of points made afresh from the figures.
    void rebuild_aggregates();
    // What waits for verification, jobs in progress included.
    queue_totals queued();
    std::int64_t queued_jobs() { return queued().jobs; }

    // The first job in the fair order (queue.h) that no worker holds. PostgreSQL keeps it locked
    // (FOR UPDATE SKIP LOCKED) in an open transaction on the worker's connection until it is
    // finished or returned, so the job of an instance that dies is free as soon as the server
    // sees the connection end; SQLite, embedded in one process, keeps the claim in memory.
    std::optional<verification_job> take_job(int worker);
    // Stores the verdict, advances the queue's clock and removes the job, at once. A verified
    // result gets its means; one that lies beyond `outliers` of its family's median is marked an
    // outlier, and only one that is not has its figures ranked. Returns the outlier factor (0:
    // not an outlier), or nullopt when the job is no longer this worker's (its PostgreSQL
    // connection was lost and another worker took it, or it is done): the verdict is not kept.
    // A write that fails throws and leaves the job with the worker, to be finished again with
    // the same verdict or returned.
    std::optional<double> finish_job(int worker, const verification_job &job, const verdict &v,
                                     const submission &fields, std::int64_t now_ms,
                                     const outlier_rule &outliers);
    void return_job(int worker, const verification_job &job) noexcept;
    // Notices that jobs were queued, from any instance (PostgreSQL); null for SQLite, whose only
    // instance wakes its workers itself.
    std::unique_ptr<sql_listener> job_listener();
    // Brings the summary of the processor of a result just verified up to date: its spread over
    // every run, and over the runs of its clock.
    void summarise_processor(int worker, const submission &fields);

    // The key of client-address hashes: made once per database, the same for every instance.
    std::string client_key();

    // Drops the stored documents of results rejected or found unverifiable before `before_ms`
    // (their fields and verdict stay); returns how many.
    std::int64_t drop_old_documents(std::int64_t before_ms);

    // The operator's actions (moderation.cpp), each recorded in operator_actions under `who`
    // in the transaction of its change.
    // Withdraws a run: it keeps its document, fields and verdict, its figures leave the
    // rankings, its open reports close as withdrawn, and its processor's summaries and the
    // percentile points are brought up to date. False when there is no such run or it is
    // withdrawn already.
    bool withdraw_run(std::int64_t id, const std::string &reason, const std::string &who);
    // Undoes withdraw_run; false when the run is not withdrawn.
    bool restore_run(std::int64_t id, const std::string &reason, const std::string &who);
    // Queues runs that have a verdict and a document to be verified again, their verdict kept
    // until the new one is written: run `id`, or (id 0) every such run whose verdict is
    // `state` (nullopt: any). Returns how many were queued.
    std::int64_t reverify_runs(std::int64_t id, std::optional<verify_state> state,
                               const std::string &reason, const std::string &who);
    bool queued_for_verification(std::int64_t id);
    // Blocks a network (a block of the same network is replaced), or lifts the block: false
    // when there was none.
    void block_client(const client_block &block, const std::string &who);
    bool unblock_client(const std::string &network, const std::string &reason,
                        const std::string &who);
    // The blocks by network: every one, or (now_ms > 0) those in force at now_ms.
    std::vector<client_block> client_blocks(std::int64_t now_ms = 0);
    report_outcome add_report(const visitor_report &report);
    // The reports of one run (0: of every run), oldest first; only the open ones when asked.
    std::vector<visitor_report> find_reports(std::int64_t result_id, bool open_only);
    // Closes these reports as dismissed; returns how many of them were open.
    std::int64_t dismiss_reports(const std::vector<std::int64_t> &ids, const std::string &reason,
                                 const std::string &who);
    // An action that changes nothing else in the database (a backup).
    void record_action(const operator_action &action);
    // The newest actions first, at most `limit`, of one subject ("": of any).
    std::vector<operator_action> find_actions(const std::string &subject, int limit);

  private:
    std::string location_;
    bool postgres_ = false;
    int schema_version_ = 0;

    std::mutex pool_mutex_;
    std::vector<std::unique_ptr<sql_connection>> idle_;

    // A verification worker's own connection, with the transaction that holds its job's lock
    // (PostgreSQL) while the job is in hand.
    struct worker_slot {
        std::unique_ptr<sql_connection> db;
        std::unique_ptr<transaction> job_lock;
    };
    std::mutex workers_mutex_;
    std::deque<worker_slot> workers_; // grows at its end: a worker's slot never moves
    std::set<std::int64_t> claimed_;  // SQLite: jobs held by this process's workers

    std::mutex summaries_mutex_; // SQLite: one summary computed and written at a time

    // The percentile points of each workload suite as last read, and when: every run page
    // needs them (a third of a megabyte), and they change only now and then.
    struct kept_points {
        std::int64_t read_ms = 0;
        std::shared_ptr<const figure_points> points;
    };
    std::mutex points_mutex_;
    std::map<std::string, kept_points> points_read_;
    std::shared_ptr<const figure_points> recent_figure_points(const std::string &workload_suite);

    // A pooled connection for the length of one call. A call that ends in an exception drops it
    // rather than put it back, in case the failure left it in a bad state.
    class lease {
      public:
        explicit lease(result_store &s) : store_(s), db_(s.borrow()) {}
        ~lease()
        {
            if (std::uncaught_exceptions() == exceptions_)
                store_.give_back(std::move(db_));
        }
        sql_connection &operator*() { return *db_; }
        sql_connection *operator->() { return db_.get(); }

      private:
        result_store &store_;
        std::unique_ptr<sql_connection> db_;
        int exceptions_ = std::uncaught_exceptions();
    };
    std::unique_ptr<sql_connection> borrow();
    void give_back(std::unique_ptr<sql_connection> connection);
    worker_slot &worker(int number);
    void migrate(sql_connection &db, const outlier_rule &outliers);
    // A processor's summaries made afresh; `exclusive` measures them under SQLite's write lock
    // (the operator's command, another process than the service's writers).
    void summarise(sql_connection &db, const std::string &workload_suite, const std::string &cpu,
                   const std::vector<int> &clocks, bool exclusive = false);
    void rebuild_aggregates(sql_connection &db);
    std::vector<std::int64_t> newest_by_name(sql_connection &db, const result_query &q,
                                             const std::vector<std::string> &names);
};

// Apply after the migrations (upgrade.cpp): what version 2 added, for the results kept before;
// and the checks of version 6 on every kept run (work hashed afresh, a later copy of a run's work
// rejected naming the earlier, physical limits and kernels its processor lacks rejected, means,
// outliers judged again), the aggregates to be rebuilt afterwards; the model identifiers of
// version 4.
void backfill_machine_fields(sql_connection &db);
void apply_trust_checks(sql_connection &db, const outlier_rule &outliers);
void backfill_model_ids(sql_connection &db);

// Milliseconds since the epoch.
std::int64_t now_milliseconds();
