#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "results/log.h"
#include "results/storage/store.h"

// Drops the documents of results rejected or found unverifiable more than `days` days ago, at
// start and every hour after, on a thread of its own; 0 days keeps every document. Their fields
// and verdicts stay, and a pending or verified result keeps its document for ever.
class document_retention {
  public:
    document_retention(result_store &store, const service_log &log, int days);
    ~document_retention();

  private:
    result_store &store_;
    const service_log &log_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread thread_;
};
