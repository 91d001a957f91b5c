/*
 * Runs an hourly clean-up loop on one thread, which the destructor wakes and joins.
 */
#include "results/storage/retention.h"

#include <chrono>

document_retention::document_retention(result_store &store, const service_log &log, int days)
    : store_(store), log_(log)
{
    if (days <= 0)
        return;
    thread_ = std::thread([this, days] {
        // Widened before multiplying: 30 days is 2,592,000,000 ms, too much for a 32-bit int.
        const std::int64_t keep_ms = std::int64_t{days} * 86400 * 1000;
        std::unique_lock lock(mutex_);
        do {
            // Not held during the database work, so the destructor can set the flag meanwhile.
            lock.unlock();
            try {
                if (const std::int64_t n = store_.drop_old_documents(now_milliseconds() - keep_ms))
                    log_.line("dropped the documents of %lld results decided more than %d days ago",
                              static_cast<long long>(n), days);
            } catch (const std::exception &error) {
                log_.line("cannot drop old documents: %s", error.what());
            }
            lock.lock();
        } while (!stop_.wait_for(lock, std::chrono::hours(1), [this] { return stopping_; }));
    });
}

document_retention::~document_retention()
{
    {
        // Set under the mutex, so the change cannot fall between the loop's check and its wait.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    if (thread_.joinable())
        thread_.join();
}
