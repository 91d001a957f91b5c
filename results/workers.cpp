#include "results/workers.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

verification_workers::verification_workers(result_store &store, const verify_limits &limits,
                                           queue_counts &counts, const service_log &log,
                                           int threads)
    : store_(store), limits_(limits), counts_(counts), log_(log)
{
    inputs_ = std::async(std::launch::async, [] {
                  return std::shared_ptr<const verification_inputs>(prepare_verification_inputs());
              }).share();
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this, i] { work(i); });
}

verification_workers::~verification_workers()
{
    stop();
}

void verification_workers::wake()
{
    wake_.notify_all();
}

void verification_workers::stop()
{
    stop_ = true;
    wake_.notify_all();
    for (std::thread &t : threads_)
        if (t.joinable())
            t.join();
    inputs_.wait();
}

void verification_workers::work(int slot)
{
    // Verification yields to the HTTP threads.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
    const verification_inputs &inputs = *inputs_.get();
    while (!stop_.load()) {
        std::optional<verification_job> job;
        bool failed = false;
        try {
            job = store_.take_job(slot);
        } catch (const std::exception &error) {
            log_.line("cannot take a verification job: %s", error.what());
            failed = true;
        }
        if (!job) {
            // Idle: woken by new submissions, or polling for other instances' (and, after a
            // database failure, waiting a while before the next try).
            std::unique_lock lock(wake_mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(failed ? 5000 : 500),
                           [&] { return stop_.load(); });
            continue;
        }
        verify_one(slot, inputs, *job);
    }
}

void verification_workers::verify_one(int slot, const verification_inputs &inputs,
                                      const verification_job &job)
{
    submission fields{};
    const document_check check = read_submission(job.document, &fields);
    verdict v;
    if (check.status != 0) {
        v.state = verify_state::rejected;
        v.reason = "the stored document no longer passes the checks: " + check.reason;
    } else {
        v = verify_submission(inputs, fields, limits_, &stop_);
    }
    if (v.state == verify_state::pending) {
        store_.return_job(slot, job);
        return;
    }
    // Counted from before the job leaves the database until the pages' summaries include it,
    // so that the health count reaching 0 means the pages show every run.
    ++counts_.finishing;
    try {
        store_.finish_job(slot, job, v, fields, now_milliseconds());
        --counts_.queued;
        log_.line("result %lld %s%s%s%s (%.2f CPU-s)", static_cast<long long>(job.result_id),
                  verify_state_name(v.state), v.kernel.empty() ? "" : ", kernel ", v.kernel.c_str(),
                  v.reason.empty() ? "" : (": " + v.reason).c_str(), v.cpu_seconds);
    } catch (const std::exception &error) {
        log_.line("cannot store the verdict on result %lld: %s",
                  static_cast<long long>(job.result_id), error.what());
        --counts_.finishing;
        return;
    }
    // The pages' medians and percentiles; a failure leaves them a run behind until the next.
    try {
        if (v.state == verify_state::verified) {
            store_.summarise_processor(slot, fields);
            store_.refresh_figure_points(false);
        }
    } catch (const std::exception &error) {
        log_.line("cannot update the summaries after result %lld: %s",
                  static_cast<long long>(job.result_id), error.what());
    }
    --counts_.finishing;
}
