#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "results/log.h"
#include "results/storage/store.h"

// What waits for verification and whether writes succeed, as this instance sees them: the
// health answer reads them, and the queue's bound is checked against them before a document is
// read. The database holds the truth; the writer counts it afresh every second.
struct queue_counts {
    std::atomic<std::int64_t> queued{0};          // jobs, in progress included
    std::atomic<double> queued_seconds{0.0};      // their reference CPU-seconds
    std::atomic<std::int64_t> finishing{0};       // verdicts whose summaries are being written
    std::atomic<std::int64_t> unwritten{0};       // verdicts kept while their write fails
    std::atomic<std::int64_t> failed_write_ms{0}; // when a batch of submissions last failed; 0
};

// One thread that writes submissions in batches, one transaction each, so that many uploads at
// once cost a few commits rather than one each; the submitter waits for its own outcome.
class ingest_writer {
  public:
    // `added` is told when new jobs were queued, so that idle workers wake.
    // The queued work is bounded by `bounds` (see result_store::insert_results).
    ingest_writer(result_store &store, queue_counts &counts, const service_log &log,
                  const queue_bounds &bounds, std::function<void()> added);
    ~ingest_writer();

    // Keeps the result, or false when the writer is full, stopping, or the database failed.
    bool store(new_result result, insert_outcome *outcome);
    // Writes what waits, then ends the thread.
    void stop();

  private:
    struct pending;
    // Batches of submissions written in one transaction, and how many may wait for the writer.
    static constexpr std::size_t batch_limit = 256;
    static constexpr std::size_t waiting_limit = 4096;

    result_store &store_;
    queue_counts &counts_;
    const service_log &log_;
    queue_bounds bounds_;
    std::function<void()> added_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<pending *> queue_;
    bool stopping_ = false;
    std::thread thread_;

    void write_batches();
};
