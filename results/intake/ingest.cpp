/*
 * Hands submissions from many calling threads to one writer thread and brings each outcome back.
 * store() queues a pointer to an entry on its own stack and sleeps; write_batches() takes entries
 * in arrival order, inserts them together, updates the shared counts and wakes each submitter. The
 * mutex guards the queue, the stop flag and the entries' results, but is not held during the
 * database call.
 */
#include "results/intake/ingest.h"

#include <chrono>

// A submission waiting for the writer, and what became of it.
struct ingest_writer::pending {
    new_result result;
    insert_outcome outcome{};
    bool failed = false;
    bool done = false;
    std::condition_variable finished; // with the writer's mutex: wakes only this submission
};

ingest_writer::ingest_writer(result_store &store, queue_counts &counts, const service_log &log,
                             const queue_bounds &bounds, std::function<void()> added)
    : store_(store), counts_(counts), log_(log), bounds_(bounds), added_(std::move(added)),
      thread_([this] { write_batches(); })
{
}

ingest_writer::~ingest_writer()
{
    stop();
}

bool ingest_writer::store(new_result result, insert_outcome *outcome)
{
    // Lives on this stack frame although the queue points to it, so the function must not return
    // after queueing until `done` is set.
    pending p;
    p.result = std::move(result);
    std::unique_lock lock(mutex_);
    if (queue_.size() >= waiting_limit || stopping_)
        return false;
    queue_.push_back(&p);
    work_.notify_one();
    p.finished.wait(lock, [&] { return p.done; });
    *outcome = p.outcome;
    return !p.failed;
}

void ingest_writer::stop()
{
    {
        // From here store() refuses newcomers, so the queue can only shrink and the writer ends
        // once it is empty.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    // Lets the destructor follow an explicit stop() without joining twice.
    if (thread_.joinable())
        thread_.join();
}

void ingest_writer::write_batches()
{
    using steady = std::chrono::steady_clock;
    auto counted = steady::now();
    for (;;) {
        std::vector<pending *> batch;
        {
            std::unique_lock lock(mutex_);
            // The timeout lets an idle writer reach the recount below with an empty batch.
            work_.wait_for(lock, std::chrono::seconds(1),
                           [&] { return !queue_.empty() || stopping_; });
            if (queue_.empty() && stopping_)
                return;
            while (!queue_.empty() && batch.size() < batch_limit) {
                batch.push_back(queue_.front());
                queue_.pop_front();
            }
        }
        if (!batch.empty()) {
            std::vector<new_result> rows;
            rows.reserve(batch.size());
            for (pending *p : batch)
                rows.push_back(std::move(p->result));
            std::vector<insert_outcome> outcomes;
            bool failed = false;
            try {
                // Outcomes are matched to rows and batch entries by index, so their order must
                // stay the same. If this throws, `outcomes` stays empty and the counting loop adds
                // nothing.
                outcomes = store_.insert_results(rows, bounds_);
                counts_.failed_write_ms = 0;
            } catch (const std::exception &error) {
                failed = true;
                counts_.failed_write_ms = now_milliseconds();
                log_.line("cannot store submissions: %s", error.what());
            }
            // The queue grows before any submitter hears of it, so that the next submission
            // sees the new length.
            std::int64_t added = 0;
            double seconds = 0.0;
            for (std::size_t i = 0; i < outcomes.size(); ++i)
                if (outcomes[i].kind == insert_outcome::kept &&
                    rows[i].decided.state == verify_state::pending) {
                    ++added;
                    seconds += rows[i].cost;
                }
            counts_.queued += added;
            counts_.queued_seconds += seconds;
            {
                // Notifying under the mutex keeps each entry alive for the call: its submitter
                // cannot return and destroy the condition variable before the lock is released.
                std::lock_guard lock(mutex_);
                for (std::size_t i = 0; i < batch.size(); ++i) {
                    batch[i]->failed = failed;
                    if (!failed)
                        batch[i]->outcome = outcomes[i];
                    batch[i]->done = true;
                    batch[i]->finished.notify_one();
                }
            }
            if (added > 0)
                added_();
        }
        // Other instances and the workers change the queue too: count it afresh now and then.
        if (steady::now() - counted >= std::chrono::seconds(1)) {
            try {
                const queue_totals now = store_.queued();
                counts_.queued = now.jobs;
                counts_.queued_seconds = now.seconds;
            } catch (const std::exception &) {
            }
            counted = steady::now();
        }
    }
}
