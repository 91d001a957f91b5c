#include "results/verification/workers.h"

#include "results/metrics.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "results/verification/limits.h"
#include "results/view/machine.h"

namespace {

// Generous room for a slow verifying machine: the budget is counted on the reference machine.
constexpr rlim_t cpu_limit_factor = 10, cpu_limit_spare_s = 60;

using namespace std::chrono_literals;
// An idle worker looks at the queue this often even when nothing wakes it: for the jobs of an
// instance that ended (PostgreSQL frees them without a notice) and those another process queued
// into an SQLite file.
constexpr auto idle_poll = 5s;
// A verification only computes: a child whose CPU time stands still this long is stuck (stopped,
// say) and is ended, its job taken again. Starved by a busy machine, it would still be given some
// time within this.
constexpr auto stall_limit = 5s;
// A verdict whose write failed is written again after a pause that doubles up to the longest.
constexpr std::chrono::milliseconds first_write_pause = 500ms, longest_write_pause = 30s;

// The CPU time of a child, read while it runs.
class child_progress {
  public:
    explicit child_progress(pid_t child) : readable_(::clock_getcpuclockid(child, &clock_) == 0) {}

    // True once its CPU time has not moved for stall_limit (unreadable counts as moving).
    bool stalled()
    {
        timespec t{};
        const auto now = std::chrono::steady_clock::now();
        if (!readable_ || ::clock_gettime(clock_, &t) != 0) {
            since_ = now;
            return false;
        }
        const std::int64_t ns = t.tv_sec * 1000000000LL + t.tv_nsec;
        if (ns != cpu_ns_) {
            cpu_ns_ = ns;
            since_ = now;
        }
        return now - since_ >= stall_limit;
    }

  private:
    clockid_t clock_{};
    bool readable_;
    std::int64_t cpu_ns_ = -1;
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

} // namespace

verification_workers::verification_workers(result_store &store, const verifier_process &verifier,
                                           const verify_limits &limits,
                                           const outlier_rule &outliers, queue_counts &counts,
                                           const service_log &log, int threads)
    : store_(store), verifier_(verifier), limits_(limits), outliers_(outliers), counts_(counts),
      log_(log)
{
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this, i] { work(i); });
    if (threads > 0 && store_.postgres())
        listener_ = std::thread([this] { listen(); });
}

verification_workers::~verification_workers()
{
    stop();
}

void verification_workers::wake()
{
    {
        std::lock_guard lock(wake_mutex_);
        ++wakes_;
    }
    wake_.notify_all();
}

void verification_workers::stop()
{
    {
        std::lock_guard lock(wake_mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : threads_)
        if (t.joinable())
            t.join();
    if (listener_.joinable())
        listener_.join();
}

bool verification_workers::rest(std::chrono::milliseconds pause)
{
    std::unique_lock lock(wake_mutex_);
    return !wake_.wait_for(lock, pause, [&] { return stop_.load(); });
}

void verification_workers::listen()
{
    std::unique_ptr<sql_listener> listener;
    while (!stop_.load()) {
        try {
            if (!listener) {
                listener = store_.job_listener();
                wake(); // for whatever was queued while no one listened
            }
            // Short waits: a stop is seen soon.
            if (listener->wait(250ms))
                wake();
        } catch (const std::exception &error) {
            log_.line("cannot listen for new verification jobs (polling meanwhile): %s",
                      error.what());
            listener.reset();
            rest(idle_poll);
        }
    }
}

void verification_workers::work(int slot)
{
    // Verification yields to the HTTP threads.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
    while (!stop_.load()) {
        std::uint64_t wakes = 0;
        {
            std::lock_guard lock(wake_mutex_);
            wakes = wakes_;
        }
        std::optional<verification_job> job;
        bool failed = false;
        // While a verdict waits for its write, one more could not be written either.
        if (counts_.unwritten.load() == 0) {
            try {
                job = store_.take_job(slot);
            } catch (const std::exception &error) {
                log_.line("cannot take a verification job: %s", error.what());
                failed = true;
            }
        }
        if (!job) {
            // Idle until woken (new jobs, a verdict written) or the next poll; after a database
            // failure, a while before the next try.
            std::unique_lock lock(wake_mutex_);
            wake_.wait_for(lock, idle_poll,
                           [&] { return stop_.load() || (!failed && wakes_ != wakes); });
            continue;
        }
        verify_one(slot, *job);
    }
}

bool verification_workers::store_verdict(int slot, const verification_job &job, const verdict &v,
                                         const submission &fields, std::optional<double> *outlier)
{
    const std::int64_t decided_ms = now_milliseconds();
    std::chrono::milliseconds pause = first_write_pause;
    bool held = false; // counted in unwritten
    bool stopped = false;
    for (;;) {
        try {
            *outlier = store_.finish_job(slot, job, v, fields, decided_ms, outliers_);
            break;
        } catch (const std::exception &error) {
            if (!held) {
                held = true;
                ++counts_.unwritten;
            }
            log_.line("cannot store the verdict on result %lld, kept to be written again in "
                      "%.1f s: %s",
                      static_cast<long long>(job.result_id), pause.count() / 1000.0, error.what());
        }
        if (!rest(pause)) {
            // The job waits for the next start, where it is verified again.
            store_.return_job(slot, job);
            stopped = true;
            break;
        }
        pause = std::min<std::chrono::milliseconds>(pause * 2, longest_write_pause);
    }
    if (held) {
        --counts_.unwritten;
        wake(); // the other workers take jobs again
    }
    return !stopped;
}

void verification_workers::verify_one(int slot, const verification_job &job)
{
    submission fields{};
    const document_check check = read_submission(job.document, &fields);
    verdict v;
    if (check.status != 0) {
        v.state = verify_state::rejected;
        v.reason = "the stored document no longer passes the checks: " + check.reason;
    } else if (const limit_breach b =
                   physical_limit_breach(fields, clock_mhz(fields.model, fields.cpu));
               !b.reason.empty()) {
        // Checked when the run arrived; again here for a run verified again after the limits
        // changed.
        v = {verify_state::rejected, "", b.row, b.reason, 0.0};
    } else {
        v = verify_apart(job.document);
    }
    if (v.state == verify_state::pending) {
        store_.return_job(slot, job);
        return;
    }
    // Counted from before the job leaves the database until the pages' summaries include it,
    // so that the health count reaching 0 means the pages show every run.
    ++counts_.finishing;
    std::optional<double> written;
    if (!store_verdict(slot, job, v, fields, &written) || !written) {
        if (!stop_.load())
            log_.line("the verdict on result %lld is not kept: another worker has its job",
                      static_cast<long long>(job.result_id));
        --counts_.finishing;
        return;
    }
    const double outlier = *written;
    --counts_.queued;
    counts_.queued_seconds -= job.cost;
    count_verdict(v.state, v.cpu_seconds);
    log_.line("result %lld %s%s%s%s%s (%.2f CPU-s)", static_cast<long long>(job.result_id),
              verify_state_name(v.state), v.kernel.empty() ? "" : ", kernel ", v.kernel.c_str(),
              outlier > 0.0 ? ", an outlier" : "",
              v.reason.empty() ? "" : (": " + v.reason).c_str(), v.cpu_seconds);
    // The pages' medians and percentiles (which never count an outlier); a failure leaves them
    // a run behind until the next. A run verified again may leave them as well as join them.
    try {
        if ((v.state == verify_state::verified && outlier == 0.0) || job.again) {
            store_.summarise_processor(slot, fields);
            store_.refresh_figure_points(false);
        }
    } catch (const std::exception &error) {
        log_.line("cannot update the summaries after result %lld: %s",
                  static_cast<long long>(job.result_id), error.what());
    }
    --counts_.finishing;
}

verdict verification_workers::verify_apart(const std::string &document)
{
    const int channel = verifier_.verify(
        document, limits_,
        static_cast<std::int64_t>(limits_.cpu_seconds) * cpu_limit_factor + cpu_limit_spare_s);
    if (channel < 0) {
        // Pending: the job goes back, and is taken again after a pause rather than at once.
        log_.line("cannot hand a verification to the verifier process: %s", std::strerror(errno));
        rest(idle_poll);
        return {};
    }
    verification_report report;
    bool stopped = false, stalled = false, malformed = false;
    std::optional<child_progress> progress;
    while (!report.ended) {
        pollfd p{channel, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (stop_.load()) {
            stopped = true;
            break;
        }
        if (report.child != 0 && !progress)
            progress.emplace(report.child);
        if (ready <= 0) {
            if (progress && progress->stalled()) {
                stalled = true;
                break;
            }
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(channel, buffer, sizeof buffer);
        if (n > 0) {
            if (!report.read(buffer, static_cast<std::size_t>(n))) {
                malformed = true;
                break;
            }
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(channel);
    // Still running: ended here (its verifier reaps it).
    if ((stopped || stalled || malformed) && report.child != 0 && !report.ended)
        ::kill(report.child, SIGKILL);
    verdict v;
    if (stalled) {
        log_.line("a verification used no CPU time for %lld s and was ended; its job is taken "
                  "again",
                  static_cast<long long>(std::chrono::seconds(stall_limit).count()));
        return v; // pending
    }
    if (stopped)
        return v; // pending
    if (!report.ended || malformed) {
        // The verifier itself has gone (or said nonsense): nothing is known of this document.
        log_.line("the verifier process ended a verification without a word; its job is taken "
                  "again");
        rest(idle_poll);
        return v;
    }
    const int status = report.status;
    if (report.decided && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return report.outcome;
    v.state = verify_state::unverifiable;
    v.reason = WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU
                   ? "the recomputation ran out of its time"
                   : "the recomputation failed";
    log_.line("verification ended without a verdict (status %d)", status);
    return v;
}
