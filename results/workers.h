#pragma once

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "results/ingest.h"
#include "results/log.h"
#include "results/store.h"
#include "results/verify.h"

// The verification workers: threads at a lower priority than the HTTP threads that take the
// oldest job of the shared queue, verify it and store the verdict, until stopped. The inputs
// they verify against are made once, on a thread of their own, while the service starts.
class verification_workers {
  public:
    verification_workers(result_store &store, const verify_limits &limits, queue_counts &counts,
                         const service_log &log, int threads);
    ~verification_workers();

    // New jobs are waiting: idle workers look now rather than at their next poll.
    void wake();
    // Every verification under way hands its job back; returns once every worker has ended.
    void stop();

  private:
    result_store &store_;
    verify_limits limits_;
    queue_counts &counts_;
    const service_log &log_;
    std::shared_future<std::shared_ptr<const verification_inputs>> inputs_;
    std::atomic<bool> stop_{false};
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    std::vector<std::thread> threads_;

    void work(int slot);
    void verify_one(int slot, const verification_inputs &inputs, const verification_job &job);
};
