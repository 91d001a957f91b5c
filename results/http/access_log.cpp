/*
 * Turns each observed answer into one JSON line and passes it to a single writing thread. The
 * callback set by observe_answers counts the answer, builds the line and queues it in waiting_
 * under the mutex; write_out swaps that buffer out and writes it with the mutex released. reopen
 * hands over a new descriptor the same way, so once the thread runs only it changes fd_. open must
 * succeed before lines are written out, and stop joins the thread before the destructor closes
 * anything.
 */
#include "results/http/access_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "results/http/http_framing.h"
#include "results/http/rate_limit.h"
#include "results/metrics.h"

namespace {

constexpr std::size_t text_limit = 512;

// A JSON string of bytes from the network: printable ASCII as it is (quote and backslash
// escaped), every other byte as \u00XX, at most text_limit bytes of the text.
void json_text(std::string &out, const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    const std::size_t n = std::min(text.size(), text_limit);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    out += '"';
}

void member(std::string &out, const char *name)
{
    // A length of 1 means that only the opening brace is there, so the first member takes no
    // comma. The name is not escaped and must be plain text.
    out += out.size() == 1 ? "\"" : ",\"";
    out += name;
    out += "\":";
}

// "2026-05-01T12:34:56.789Z", by calendar arithmetic (gmtime_r takes a process-wide lock).
std::string utc_time(std::chrono::system_clock::time_point t)
{
    using namespace std::chrono;
    // floor rounds towards the past, so a time before 1970 still gets the right day and a time of
    // day that is not negative.
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss time{ms - day};
    char text[64];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

} // namespace

bool access_log::open(const std::string &path, const service_log &log, std::string *error)
{
    log_ = &log;
    path_ = path;
    fd_ = path == "-" ? STDOUT_FILENO
                      : ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd_ < 0) {
        *error = "cannot open the access log " + path + ": " + std::strerror(errno);
        return false;
    }
    // Started last: the thread reads fd_, path_ and log_ without the mutex.
    writer_ = std::thread([this] { write_out(); });
    return true;
}

bool access_log::reopen(std::string *error)
{
    if (path_ == "-" || path_.empty())
        return true;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        *error = "cannot reopen the access log " + path_ + ": " + std::strerror(errno);
        return false;
    }
    {
        // A descriptor still waiting here was never taken by the writer, so a second reopen closes
        // it. The one in use is left alone, as a write may be running on it.
        std::lock_guard lock(mutex_);
        if (next_fd_ >= 0)
            ::close(next_fd_);
        next_fd_ = fd;
    }
    wake_.notify_one();
    return true;
}

void access_log::write(const std::string &line)
{
    bool wake;
    {
        std::lock_guard lock(mutex_);
        // The line is dropped whole, never cut, and counted for the writer to report with its next
        // batch.
        if (waiting_.size() + line.size() > waiting_limit) {
            ++dropped_;
            return;
        }
        // The writer waits for a first line, then for the interval or for a full batch.
        const std::size_t before = waiting_.size();
        waiting_ += line;
        // Wakes only when a wait of the writer can end. With 65000 bytes waiting, a line of 600
        // passes 65536 and wakes it; the line after that does not.
        wake = before == 0 || (before < flush_bytes && waiting_.size() >= flush_bytes);
    }
    if (wake)
        wake_.notify_one();
}

// Each round takes all that waits in one locked step, then does its slow work unlocked, so that
// queueing threads never wait for the disk.
void access_log::write_out()
{
    std::string batch;
    bool failing = false;
    for (;;) {
        std::uint64_t dropped;
        bool stopping;
        int next;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !waiting_.empty() || next_fd_ >= 0; });
            // A line waits at most the interval, so that the file follows the answers closely.
            wake_.wait_for(lock, flush_interval,
                           [&] { return stopping_ || waiting_.size() >= flush_bytes; });
            // The emptied batch goes back as the new queue, so the two buffers take turns and keep
            // their capacity.
            batch.swap(waiting_);
            dropped = std::exchange(dropped_, 0);
            stopping = stopping_;
            next = std::exchange(next_fd_, -1);
        }
        // The switch comes before the batch is written, so lines queued before the reopen but not
        // yet written go to the new file too.
        if (next >= 0) {
            ::close(fd_);
            fd_ = next;
        }
        std::size_t at = 0;
        // write may take only part of the batch; at moves on until the rest is out.
        while (at < batch.size()) {
            const ssize_t n = ::write(fd_, batch.data() + at, batch.size() - at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // Said once for a run of failing batches. The rest of the failed batch is given
                // up, not tried again.
                if (!failing)
                    log_->line("cannot write the access log %s: %s", path_.c_str(),
                               n < 0 ? std::strerror(errno) : "nothing written");
                break;
            }
            at += static_cast<std::size_t>(n);
        }
        failing = at < batch.size();
        if (dropped > 0)
            log_->line("the access log fell behind: %llu lines dropped",
                       static_cast<unsigned long long>(dropped));
        batch.clear();
        // stopping was read under the same lock as the swap, so every line queued before stop()
        // was in the batch just handled.
        if (stopping)
            return;
    }
}

void access_log::stop()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so that the writer cannot miss it between testing its condition and
        // going to sleep.
        stopping_ = true;
    }
    wake_.notify_one();
    // Not joinable when open never started the thread or stop has already run, so the destructor
    // can call stop again.
    if (writer_.joinable())
        writer_.join();
}

access_log::~access_log()
{
    stop();
    // Leaves standard output open, and skips the -1 of a log that was not opened.
    if (fd_ > STDERR_FILENO)
        ::close(fd_);
    // The thread has ended, so a descriptor it did not take is closed here, without the lock.
    if (next_fd_ >= 0)
        ::close(next_fd_);
}

std::string access_log_line(const httplib::Request &req, const httplib::Response &res,
                            const access_entry &entry)
{
    // member relies on this single character to recognise the first member.
    std::string out = "{";
    member(out, "time");
    out += '"' + utc_time(entry.time) + '"';
    member(out, "client");
    json_text(out, entry.client);
    member(out, "peer");
    // The address of the connection itself; behind a proxy it can differ from the client above.
    json_text(out, req.remote_addr);
    member(out, "method");
    json_text(out, req.method);
    member(out, "target");
    json_text(out, req.target);
    member(out, "status");
    out += std::to_string(res.status);
    member(out, "bytes");
    out += std::to_string(res.body.size());
    member(out, "seconds");
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.6f", entry.seconds);
    out += seconds;
    member(out, "route");
    json_text(out, entry.route);
    member(out, "referer");
    json_text(out, req.get_header_value("Referer"));
    member(out, "user_agent");
    json_text(out, req.get_header_value("User-Agent"));
    out += '}';
    return out;
}

void observe_answers(guarded_server &server, const route_map &routes,
                     const std::string &trusted_proxy, access_log *log)
{
    // The map is held by reference and the log by pointer, while the proxy's address is copied, so
    // the caller's string need not last.
    server.observe_answers(
        [&routes, trusted_proxy, log](const httplib::Request &req, const httplib::Response &res,
                                      std::chrono::steady_clock::duration elapsed) {
            const int route = routes.route_of(req);
            // Counted before the test for a log, so the metrics are complete without one.
            count_answer(route, res.status, elapsed);
            if (route == routes.submissions)
                count_status(g_metrics.submissions, res.status);
            if (log == nullptr)
                return;
            access_entry entry;
            entry.time = std::chrono::system_clock::now();
            entry.client = canonical_address(forwarded_address(req, trusted_proxy), false);
            // Borrows the text of the global metrics; the entry is used up before this call
            // returns.
            entry.route = g_metrics.route_name[static_cast<std::size_t>(route)].c_str();
            entry.seconds = std::chrono::duration<double>(elapsed).count();
            log->write(access_log_line(req, res, entry) + "\n");
        });
}
