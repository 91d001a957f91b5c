#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "results/intake/ingest.h"
#include "results/log.h"
#include "results/storage/store.h"
#include "results/verification/verifier_process.h"
#include "results/verification/verify.h"

// The verification workers: threads at a lower priority than the HTTP threads that take the
// next job of the shared queue (in its fair order), verify it and store the verdict, until
// stopped. The verifier process makes the inputs they verify against once, while the service
// starts. On PostgreSQL one more thread listens for jobs queued by any instance.
//
// A verdict is computed once: when its write fails (a full disk, a lost database), the worker
// keeps it and tries the write again, waiting longer each time, and the other workers take no
// job meanwhile (theirs could not be written either).
//
// Each document is verified in a process of its own, a child of the verifier process: a stop
// ends it at once however long its rows take (the job goes back to the queue), whatever memory
// it took is returned when it ends, and a fault in it ends only that process. One whose CPU
// time stands still (stopped by someone) is ended and its job taken again.
class verification_workers {
  public:
    verification_workers(result_store &store, const verifier_process &verifier,
                         const verify_limits &limits, const outlier_rule &outliers,
                         queue_counts &counts, const service_log &log, int threads);
    ~verification_workers();

    // New jobs are waiting: idle workers look now rather than at their next poll.
    void wake();
    // Every verification under way hands its job back; returns once every worker has ended.
    void stop();

  private:
    result_store &store_;
    const verifier_process &verifier_;
    verify_limits limits_;
    outlier_rule outliers_;
    queue_counts &counts_;
    const service_log &log_;
    std::atomic<bool> stop_{false};
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    std::uint64_t wakes_ = 0; // with wake_mutex_: a wake between a look and a wait is not lost
    std::vector<std::thread> threads_;
    std::thread listener_;

    void work(int slot);
    void listen();
    // Waits `pause` unless stopped first: false when stopped.
    bool rest(std::chrono::milliseconds pause);
    // Stores the verdict, trying again while the write fails; false when stopped first.
    bool store_verdict(int slot, const verification_job &job, const verdict &v,
                       const submission &fields, std::optional<double> *outlier);
    void verify_one(int slot, const verification_job &job);
    // Pending when stopped, or when the verifier could not say.
    verdict verify_apart(const std::string &document);
};
