#include "results/http/http_server.h"
#include "results/http/compression.h"
#include "results/http/connection.h"
#include "results/http/http_framing.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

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

// The first byte of the request that this thread is serving, for the answer's observer.
thread_local steady::time_point t_first_byte;

} // namespace

namespace {

using connection = guarded_server::connection;

// Whether the client of the request this thread serves accepts gzip: read before the library
// sees the request (serve), used when the answer is complete (the post-routing handler), on the
// same thread in between.
thread_local bool t_accepts_gzip = false;

// The socket as cpp-httplib reads it: first what was received while the head arrived, then the
// socket, within the request's deadline and byte budget.
class guarded_stream final : public httplib::Stream {
  public:
    guarded_stream(connection &c, const connection_limits &limits)
        : c_(c), limits_(limits), deadline_(c.first_byte + limits.request_timeout),
          budget_(limits.request_bytes)
    {
    }

    // Whether the library read the whole head (it stops early on a request it answers 400).
    bool head_read() const { return c_.begin >= c_.head_end; }

    bool is_readable() const override
    {
        return c_.has_input() || wait_for(c_.sock, POLLIN, deadline_, limits_.io_timeout);
    }
    bool is_writable() const override
    {
        return wait_for(c_.sock, POLLOUT, deadline_, limits_.io_timeout);
    }

    ssize_t read(char *ptr, size_t size) override
    {
        if (budget_ == 0)
            return -1;
        while (!c_.has_input()) {
            if (!is_readable())
                return -1;
            char buffer[4096];
            const ssize_t n = ::recv(c_.sock, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return n;
            if (n > 0) {
                // Everything before, the head included, has been read.
                c_.in.assign(buffer, static_cast<std::size_t>(n));
                c_.begin = c_.head_end = 0;
            }
        }
        const std::size_t n = std::min({size, c_.in.size() - c_.begin, budget_});
        std::memcpy(ptr, c_.in.data() + c_.begin, n);
        c_.begin += n;
        budget_ -= n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        for (;;) {
            if (!is_writable())
                return -1;
            const ssize_t n = ::send(c_.sock, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0 || (errno != EAGAIN && errno != EINTR))
                return n;
        }
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        ip = c_.peer;
        port = c_.peer_port;
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        ip = c_.local;
        port = c_.local_port;
    }
    socket_t socket() const override { return c_.sock; }

  private:
    connection &c_;
    const connection_limits &limits_;
    steady::time_point deadline_;
    std::size_t budget_;
};

} // namespace

guarded_server::guarded_server(const connection_limits &limits) : limits_(limits)
{
    // What the Keep-Alive header of each answer tells the client.
    set_keep_alive_timeout(
        std::max<time_t>(1, std::chrono::ceil<std::chrono::seconds>(limits.keep_alive).count()));
    set_keep_alive_max_count(static_cast<std::size_t>(limits.requests_per_connection));
    new_task_queue = [this] {
        // The library listens with a backlog of 5, which drops connections (the client retries
        // a second later) as soon as a few arrive at once; the system's maximum instead. Not
        // once stopping, when stop() may be closing the socket.
        {
            std::lock_guard lock(stopping_mutex_);
            if (!stopping_.load())
                ::listen(svr_sock_, SOMAXCONN);
        }
        return make_pool();
    };
    // The library's default on Linux is SO_REUSEPORT alone, which lets a second instance share a
    // port it should be refused, yet refuses a restart while earlier connections on the port sit
    // in TIME_WAIT. SO_REUSEADDR does the opposite of both.
    set_socket_options([](socket_t sock) {
        const int on = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    // Refused requests are answered before the library sends "100 Continue" or reads a body.
    set_expect_100_continue_handler([this](const httplib::Request &req, httplib::Response &res) {
        const int status = refusal_status(req, payload_max_length_);
        if (status == 0)
            return 100;
        res.status = status;
        return status;
    });
    set_post_routing_handler([](const httplib::Request &, httplib::Response &res) {
        compress_answer(t_accepts_gzip, res);
    });
    set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        res.set_header("Accept-Ranges", "none");
        const int status = refusal_status(req, payload_max_length_);
        if (status == 0)
            return HandlerResponse::Unhandled;
        res.status = status;
        return HandlerResponse::Handled;
    });
}

void guarded_server::begin_stopping()
{
    std::lock_guard lock(stopping_mutex_);
    stopping_.store(true);
}

void guarded_server::observe_answers(answer_observer observer)
{
    // The library tells its logger of every answer it writes, after the writing.
    set_logger([observer = std::move(observer)](const httplib::Request &req,
                                                const httplib::Response &res) {
        observer(req, res, steady::now() - t_first_byte);
    });
}

bool guarded_server::serve(connection &c)
{
    t_first_byte = c.first_byte;
    guarded_stream stream(c, limits_);
    const bool last = ++c.served >= limits_.requests_per_connection || stopping_.load();
    bool connection_closed = false, refused = false;
    t_accepts_gzip = false;
    const bool ok = process_request(stream, last, connection_closed, [&](httplib::Request &req) {
        // A GET with many ranges would have the library build the answer once per range.
        req.ranges.clear();
        // Compressed in one place, after the handler (compression.h), never by the library.
        t_accepts_gzip = accepts_gzip(req.get_header_value("Accept-Encoding"));
        req.headers.erase("Accept-Encoding");
        if (c.continued)
            req.headers.erase("Expect"); // else the library would say it a second time
        if (refusal_status(req, payload_max_length_) != 0) {
            refused = true;
            req.headers.erase("Connection");
            req.set_header("Connection", "close"); // said in the answer
        }
    });
    return ok && !connection_closed && !last && !refused && stream.head_read();
}
