/*
 * Serves the metrics from a library server on a thread of its own, calling the render callback
 * anew for each GET. Construction only configures the server; start() binds on the caller's
 * thread, so that a bind failure can be returned directly, and then hands the accept loop to the
 * thread. stop() ends that loop and joins the thread.
 */
#include "results/http/metrics_server.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <sys/socket.h>

metrics_server::metrics_server(std::function<std::string()> render) : render_(std::move(render))
{
    server_.new_task_queue = [] { return new httplib::ThreadPool(2); };
    server_.set_read_timeout(std::chrono::seconds(5));
    server_.set_write_timeout(std::chrono::seconds(5));
    server_.set_keep_alive_timeout(5);
    server_.set_keep_alive_max_count(100);
    server_.set_payload_max_length(0);
    // As the public server: a second instance is refused the port, a restart is not.
    server_.set_socket_options([](socket_t sock) {
        const int on = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    server_.Get("/metrics", [this](const httplib::Request &, httplib::Response &res) {
        res.set_content(render_(), "text/plain; version=0.0.4; charset=utf-8");
    });
}

metrics_server::~metrics_server()
{
    stop();
}

bool metrics_server::start(const std::string &host, int port, std::string *error)
{
    // Cleared so that a failure which sets no errno is not explained by a stale one.
    errno = 0;
    port_ =
        port == 0 ? server_.bind_to_any_port(host) : (server_.bind_to_port(host, port) ? port : -1);
    if (port_ < 0) {
        const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        *error = "cannot listen on " + shown + ":" + std::to_string(port) + " for the metrics: " +
                 (errno != 0 ? std::strerror(errno) : "address not available");
        return false;
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only reaches a server that has started listening.
    while (!server_.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void metrics_server::stop()
{
    // Not joinable after a failed start or an earlier stop, so a repeated call or the destructor
    // does nothing.
    if (!thread_.joinable())
        return;
    server_.stop();
    thread_.join();
}
