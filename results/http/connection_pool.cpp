#include "results/http/connection.h"
#include "results/http/http_framing.h"
#include "results/http/http_server.h"
#include "results/metrics.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using connection = guarded_server::connection;

// After an answer that ends the connection, what the client still sends is read and dropped for
// this long (and up to this much) before the socket closes, so that a client still sending an
// over-long body reads the answer instead of a reset.
constexpr std::chrono::milliseconds linger_time{1000};
constexpr std::size_t linger_bytes = 1024 * 1024;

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

} // namespace

// Every open connection: admitted on the accepting thread, parked in one polling thread while it
// is idle or a request is arriving, served by a fixed set of threads once the request's head and
// body are in, and parked again after its answer, or kept a moment to linger and closed.
//
// The library's accept loop hands each socket over by enqueueing a call of
// process_and_close_socket. Running that call at once on the accepting thread lets admit()
// refuse a connection over the caps before any thread is spent on it; the library then accepts
// the next.
class guarded_server::connection_pool final : public httplib::TaskQueue {
  public:
    explicit connection_pool(guarded_server &server)
        : server_(server), limits_(server.limits_),
          unlimited_(limits_.unlimited_address.empty()
                         ? ""
                         : canonical_address(limits_.unlimited_address, false)),
          wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        poller_ = std::thread([this] { poll_connections(); });
        for (int i = 0; i < limits_.threads; ++i)
            threads_.emplace_back([this] { serve_connections(); });
    }
    ~connection_pool() override { ::close(wake_fd_); }

    void enqueue(std::function<void()> fn) override { fn(); }

    void admit(int sock)
    {
        auto c = std::make_unique<connection>();
        c->sock = sock;
        address_of(sock, true, c->peer, c->peer_port);
        address_of(sock, false, c->local, c->local_port);
        if (limits_.connections_per_address > 0 &&
            (unlimited_.empty() || canonical_address(c->peer, false) != unlimited_))
            c->key = client_key(c->peer);
        {
            std::lock_guard lock(mutex_);
            const bool over_all = open_ >= limits_.connections;
            if (over_all ||
                (!c->key.empty() && per_address_[c->key] >= limits_.connections_per_address)) {
                ++(over_all ? g_metrics.refused_over_all : g_metrics.refused_over_client);
                if (!c->key.empty() && per_address_[c->key] == 0)
                    per_address_.erase(c->key);
                ::close(sock);
                return;
            }
            ++open_;
            if (!c->key.empty())
                ++per_address_[c->key];
        }
        ++g_metrics.open_connections;
        // An answer goes out as head and body in two writes: without this the body would wait
        // for the client's delayed acknowledgement of the head (tens of milliseconds).
        const int on = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        c->idle_since = c->first_byte = steady::now();
        park(std::move(c));
    }

    // Serves every connection already handed over, lets every head in progress arrive or time
    // out, closes the idle ones, then ends the threads.
    void shutdown() override
    {
        {
            std::lock_guard lock(mutex_);
            shutting_down_ = true;
        }
        wake();
        poller_.join();
        for (std::thread &t : threads_)
            t.join();
        server_.pool_ = nullptr;
    }

  private:
    using connection_ptr = std::unique_ptr<connection>;

    guarded_server &server_;
    const connection_limits &limits_;
    const std::string unlimited_; // the trusted proxy's address, canonical
    int wake_fd_;
    std::thread poller_;
    std::vector<std::thread> threads_;

    std::mutex mutex_;
    std::condition_variable ready_to_serve_;
    std::vector<connection_ptr> arrived_; // for the poller: admitted, or back from a thread
    std::deque<connection_ptr> ready_;    // for the threads: a whole head received
    int open_ = 0;                        // connections admitted and not yet closed
    int in_service_ = 0;                  // in ready_ or being served
    std::map<std::string, int> per_address_;
    bool shutting_down_ = false;
    bool polling_done_ = false;

    void wake()
    {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }

    void park(connection_ptr c)
    {
        {
            std::lock_guard lock(mutex_);
            arrived_.push_back(std::move(c));
        }
        wake();
    }

    void close_connection(connection_ptr c)
    {
        ::close(c->sock);
        --g_metrics.open_connections;
        std::lock_guard lock(mutex_);
        --open_;
        if (!c->key.empty() && --per_address_[c->key] == 0)
            per_address_.erase(c->key);
    }

    void dispatch(connection_ptr c)
    {
        {
            std::lock_guard lock(mutex_);
            ++in_service_;
            ready_.push_back(std::move(c));
        }
        ready_to_serve_.notify_one();
    }

    steady::time_point deadline(const connection &c) const
    {
        if (c.lingering())
            return c.linger_until;
        if (c.request_end != 0)
            return c.first_byte + limits_.request_timeout; // the body is arriving
        return c.has_input() ? c.first_byte + limits_.header_timeout
                             : c.idle_since + limits_.keep_alive;
    }

    // Reads what has arrived; false when the connection is to close.
    bool receive(connection &c, steady::time_point now)
    {
        char buffer[16384];
        const ssize_t n = ::recv(c.sock, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        if (n == 0)
            return false;
        if (c.lingering()) {
            c.lingered += static_cast<std::size_t>(n);
            return c.lingered < linger_bytes;
        }
        if (!c.has_input())
            c.first_byte = now;
        c.in.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    // A request is served once its head and body have arrived, the head within its budget; a
    // longer head closes the connection unanswered. A body over the limit is not waited for:
    // the request is refused at once.
    enum class arrival { partial, whole, broken };
    arrival arrival_of(connection &c) const
    {
        if (c.request_end == 0) {
            if (!c.head_complete())
                return c.in.size() - c.begin >= limits_.header_bytes ? arrival::broken
                                                                     : arrival::partial;
            if (c.head_end - c.begin > limits_.header_bytes)
                return arrival::broken;
            const framing f =
                framing_of(std::string_view(c.in).substr(c.begin, c.head_end - c.begin));
            const bool awaited = f.length <= server_.payload_max_length_;
            c.request_end = c.head_end + (awaited ? f.length : 0);
            if (awaited && f.expects_continue && c.in.size() < c.request_end) {
                static const char go_on[] = "HTTP/1.1 100 Continue\r\n\r\n";
                c.continued =
                    ::send(c.sock, go_on, sizeof go_on - 1, MSG_NOSIGNAL | MSG_DONTWAIT) ==
                    static_cast<ssize_t>(sizeof go_on - 1);
                if (!c.continued)
                    return arrival::broken;
            }
        }
        return c.in.size() >= c.request_end ? arrival::whole : arrival::partial;
    }

    void poll_connections()
    {
        std::vector<connection_ptr> parked;
        std::vector<pollfd> fds;
        for (;;) {
            bool shutting_down;
            {
                std::lock_guard lock(mutex_);
                for (connection_ptr &c : arrived_)
                    parked.push_back(std::move(c));
                arrived_.clear();
                shutting_down = shutting_down_;
            }
            const auto now = steady::now();
            for (connection_ptr &c : parked) {
                if (c->lingering())
                    continue;
                const arrival a = c->has_input() ? arrival_of(*c) : arrival::partial;
                if (a == arrival::whole)
                    dispatch(std::move(c));
                else if (a == arrival::broken || (shutting_down && !c->has_input()))
                    close_connection(std::move(c));
            }
            std::erase(parked, nullptr);
            if (shutting_down && parked.empty()) {
                // Connections still being served come back here, and wake the poll below.
                std::lock_guard lock(mutex_);
                if (in_service_ == 0 && arrived_.empty())
                    break;
            }

            auto next = now + std::chrono::seconds(60);
            fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
            for (const connection_ptr &c : parked) {
                next = std::min(next, deadline(*c));
                fds.push_back(pollfd{c->sock, POLLIN, 0});
            }
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
            if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0))) < 0)
                continue;
            if (fds[0].revents != 0) {
                std::uint64_t count;
                (void)!::read(wake_fd_, &count, sizeof count);
            }
            const auto then = steady::now();
            for (std::size_t i = 0; i < parked.size(); ++i) {
                connection_ptr &c = parked[i];
                const bool open = fds[i + 1].revents == 0 || receive(*c, then);
                if (!open || then >= deadline(*c))
                    close_connection(std::move(c));
            }
            std::erase(parked, nullptr);
        }
        {
            std::lock_guard lock(mutex_);
            polling_done_ = true;
        }
        ready_to_serve_.notify_all();
    }

    void serve_connections()
    {
        for (;;) {
            connection_ptr c;
            {
                std::unique_lock lock(mutex_);
                ready_to_serve_.wait(lock, [&] { return !ready_.empty() || polling_done_; });
                if (ready_.empty())
                    return;
                c = std::move(ready_.front());
                ready_.pop_front();
            }
            const bool keep = server_.serve(*c);
            c->rewind(steady::now());
            if (!keep) {
                // The answer has been sent in full; the client reads it to its end.
                ::shutdown(c->sock, SHUT_WR);
                c->linger_until = steady::now() + linger_time;
            }
            {
                std::lock_guard lock(mutex_);
                --in_service_;
                arrived_.push_back(std::move(c));
            }
            wake();
        }
    }
};

httplib::TaskQueue *guarded_server::make_pool()
{
    pool_ = new connection_pool(*this);
    return pool_;
}

bool guarded_server::process_and_close_socket(socket_t sock)
{
    pool_->admit(sock);
    return true;
}
