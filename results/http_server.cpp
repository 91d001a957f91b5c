#include "results/http_server.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

// Waits until the socket is ready for `events`, for at most the io timeout and never past the
// deadline; false when the time runs out or the socket fails.
bool wait_for(int sock, short events, steady::time_point deadline,
              std::chrono::milliseconds io_timeout)
{
    const auto until = std::min(deadline, steady::now() + io_timeout);
    for (;;) {
        const auto now = steady::now();
        if (now >= until)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        pollfd p{sock, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (ready > 0)
            return (p.revents & (events | POLLHUP | POLLERR)) != 0;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

void address_of(int sock, bool peer, std::string &ip, int &port)
{
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    const int rc = peer ? getpeername(sock, reinterpret_cast<sockaddr *>(&addr), &length)
                        : getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &length);
    char host[NI_MAXHOST] = "", service[NI_MAXSERV] = "";
    if (rc == 0 && getnameinfo(reinterpret_cast<sockaddr *>(&addr), length, host, sizeof host,
                               service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(service);
    }
}

// The socket as cpp-httplib reads it, within the current request's deadline and byte budget.
class guarded_stream final : public httplib::Stream {
  public:
    guarded_stream(int sock, const connection_limits &limits) : sock_(sock), limits_(limits) {}

    void start_request()
    {
        deadline_ = steady::now() + limits_.request_timeout;
        budget_ = limits_.request_bytes;
        head_budget_ = limits_.header_bytes;
        head_matched_ = 0;
    }
    bool has_buffered() const { return begin_ < end_; }

    bool is_readable() const override
    {
        return has_buffered() || wait_for(sock_, POLLIN, deadline_, limits_.io_timeout);
    }
    bool is_writable() const override
    {
        return wait_for(sock_, POLLOUT, deadline_, limits_.io_timeout);
    }

    ssize_t read(char *ptr, size_t size) override
    {
        if (budget_ == 0)
            return -1;
        if (!has_buffered()) {
            if (!is_readable())
                return -1;
            ssize_t n;
            do
                n = ::recv(sock_, buffer_, sizeof buffer_, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0)
                return n;
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        std::size_t n = std::min({size, end_ - begin_, budget_});
        // Until the blank line that ends the head, every byte counts against the head's budget.
        for (std::size_t i = 0; i < n && head_matched_ < 4; ++i) {
            if (head_budget_-- == 0)
                return -1;
            const char c = buffer_[begin_ + i];
            head_matched_ = c == "\r\n\r\n"[head_matched_] ? head_matched_ + 1 : c == '\r' ? 1 : 0;
            if (head_matched_ == 4)
                n = i + 1; // the head ends here: the body is read under the other budget
        }
        std::memcpy(ptr, buffer_ + begin_, n);
        begin_ += n;
        budget_ -= n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        if (!is_writable())
            return -1;
        ssize_t n;
        do
            n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        address_of(sock_, true, ip, port);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        address_of(sock_, false, ip, port);
    }
    socket_t socket() const override { return sock_; }

  private:
    int sock_;
    const connection_limits &limits_;
    steady::time_point deadline_{};
    std::size_t budget_ = 0;
    std::size_t head_budget_ = 0;
    int head_matched_ = 0; // bytes of "\r\n\r\n" seen in a row
    char buffer_[4096];
    std::size_t begin_ = 0, end_ = 0;
};

// A fixed set of threads with a bounded wait list: when it is full, handing over a connection
// blocks the accepting thread, and further clients wait in the kernel's backlog.
class bounded_pool final : public httplib::TaskQueue {
  public:
    bounded_pool(int threads, int waiting) : capacity_(static_cast<std::size_t>(waiting))
    {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] { work(); });
    }

    void enqueue(std::function<void()> fn) override
    {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return jobs_.size() < capacity_ || shutdown_; });
        jobs_.push_back(std::move(fn));
        not_empty_.notify_one();
    }

    // Runs every connection already handed over, then ends the threads.
    void shutdown() override
    {
        {
            std::lock_guard lock(mutex_);
            shutdown_ = true;
        }
        not_empty_.notify_all();
        not_full_.notify_all();
        for (std::thread &t : threads_)
            t.join();
    }

  private:
    std::size_t capacity_;
    std::vector<std::thread> threads_;
    std::deque<std::function<void()>> jobs_;
    std::mutex mutex_;
    std::condition_variable not_empty_, not_full_;
    bool shutdown_ = false;

    void work()
    {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                not_empty_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
                if (jobs_.empty())
                    return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
                not_full_.notify_one();
            }
            fn();
        }
    }
};

} // namespace

guarded_server::guarded_server(const connection_limits &limits) : limits_(limits)
{
    const auto io_seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.io_timeout);
    set_read_timeout(io_seconds.count() > 0 ? io_seconds.count() : 1);
    set_write_timeout(io_seconds.count() > 0 ? io_seconds.count() : 1);
    new_task_queue = [this] { return new bounded_pool(limits_.threads, limits_.waiting); };
    // The library's default on Linux is SO_REUSEPORT alone, which lets a second instance share a
    // port it should be refused, yet refuses a restart while earlier connections on the port sit
    // in TIME_WAIT. SO_REUSEADDR does the opposite of both.
    set_socket_options([](socket_t sock) {
        const int on = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
}

bool guarded_server::process_and_close_socket(socket_t sock)
{
    // An answer goes out as head and body in two writes: without this the body would wait for
    // the client's delayed acknowledgement of the head (tens of milliseconds).
    const int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    guarded_stream stream(sock, limits_);
    bool ok = true;
    for (int served = 0; served < limits_.requests_per_connection; ++served) {
        // The next request must start within the keep-alive time (the first one within the
        // request time); idle waiting ends early when the server stops.
        const auto idle = served == 0 ? limits_.request_timeout : limits_.keep_alive;
        const auto until = steady::now() + idle;
        bool ready = stream.has_buffered();
        while (!ready && !stopping_.load() && steady::now() < until)
            ready = wait_for(sock, POLLIN, until, std::chrono::milliseconds(100));
        if (!ready)
            break;
        stream.start_request();
        bool connection_closed = false;
        const bool last = served + 1 == limits_.requests_per_connection || stopping_.load();
        ok = process_request(stream, last, connection_closed, {});
        if (!ok || connection_closed || last)
            break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}
