#include "results/http/access_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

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
    out += out.size() == 1 ? "\"" : ",\"";
    out += name;
    out += "\":";
}

// "2026-05-01T12:34:56.789Z", by calendar arithmetic (gmtime_r takes a process-wide lock).
std::string utc_time(std::chrono::system_clock::time_point t)
{
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss time{ms - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()),
                  static_cast<int>(time.subseconds().count()));
    return text;
}

} // namespace

bool access_log::open(const std::string &path, std::string *error)
{
    std::lock_guard lock(mutex_);
    path_ = path;
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        return true;
    }
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd_ < 0)
        *error = "cannot open the access log " + path + ": " + std::strerror(errno);
    return fd_ >= 0;
}

bool access_log::reopen(std::string *error)
{
    std::lock_guard lock(mutex_);
    if (path_ == "-" || path_.empty())
        return true;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        *error = "cannot reopen the access log " + path_ + ": " + std::strerror(errno);
        return false;
    }
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
    return true;
}

void access_log::write(const std::string &line, const service_log &log)
{
    std::lock_guard lock(mutex_);
    ssize_t n;
    do
        n = ::write(fd_, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    const bool failed = n != static_cast<ssize_t>(line.size());
    if (failed && !failing_)
        log.line("cannot write the access log %s: %s", path_.c_str(),
                 n < 0 ? std::strerror(errno) : "short write");
    failing_ = failed;
}

access_log::~access_log()
{
    if (fd_ > STDERR_FILENO)
        ::close(fd_);
}

std::string access_log_line(const httplib::Request &req, const httplib::Response &res,
                            const access_entry &entry)
{
    std::string out = "{";
    member(out, "time");
    out += '"' + utc_time(entry.time) + '"';
    member(out, "client");
    json_text(out, entry.client);
    member(out, "peer");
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
                     const std::string &trusted_proxy, access_log *log, const service_log &service)
{
    server.observe_answers([&routes, trusted_proxy, log,
                            &service](const httplib::Request &req, const httplib::Response &res,
                                      std::chrono::steady_clock::duration elapsed) {
        const int route = routes.route_of(req);
        count_answer(route, res.status, elapsed);
        if (route == routes.submissions)
            count_status(g_metrics.submissions, res.status);
        if (log == nullptr)
            return;
        access_entry entry;
        entry.time = std::chrono::system_clock::now();
        entry.client = canonical_address(forwarded_address(req, trusted_proxy), false);
        entry.route = g_metrics.route_name[static_cast<std::size_t>(route)].c_str();
        entry.seconds = std::chrono::duration<double>(elapsed).count();
        log->write(access_log_line(req, res, entry) + "\n", service);
    });
}
