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

// How many verifications wait, as the health answer and the queue limit count them.
struct queue_counts {
    std::atomic<std::int64_t> queued{0};
    std::atomic<std::int64_t> finishing{0}; // verdicts whose summaries are being written
};

// One thread that writes submissions in batches, one transaction each, so that many uploads at
// once cost a few commits rather than one each; the submitter waits for its own outcome.
class ingest_writer {
  public:
    // `added` is told when new jobs were queued, so that idle workers wake.
    // A client's queued work is bounded by `client_cost_limit` (see result_store::insert_results).
    ingest_writer(result_store &store, queue_counts &counts, const service_log &log,
                  double client_cost_limit, std::function<void()> added);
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
    double client_cost_limit_;
    std::function<void()> added_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<pending *> queue_;
    bool stopping_ = false;
    std::thread thread_;

    void write_batches();
};
