#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include <httplib.h>

// What one client may hold of the server.
struct connection_limits {
    int threads = 32;      // requests served at once
    int connections = 512; // open connections in all; keep well below the open-file limit
    // Open connections from one client address (see client_key); 0 lifts the cap. Below
    // threads / 4, so that one address never holds more than a quarter of the threads.
    int connections_per_address = 8;
    // A reverse proxy's address (--trusted-proxy): its connections count only towards
    // `connections`, and the proxy limits each client itself.
    std::string unlimited_address;
    std::chrono::milliseconds keep_alive{2000};       // idle before a request's first byte
    std::chrono::milliseconds header_timeout{5000};   // a request's first byte to its blank line
    std::chrono::milliseconds request_timeout{10000}; // a request's first byte to its answer sent
    std::chrono::milliseconds io_timeout{5000};       // one read or write without progress
    int requests_per_connection = 100;
    std::size_t header_bytes = 16 * 1024;   // request line and headers of one request
    std::size_t request_bytes = 160 * 1024; // the same with the body
};

// cpp-httplib's server with the connection handling replaced.
//
// Connections are admitted on the accepting thread, within the caps above, and then wait in one
// polling thread while idle and while a request arrives: a thread is spent only on a request
// whose head and body are both in, and only until its deadline. So a client that trickles its
// headers or its body, or opens connections and sends nothing, holds file descriptors and
// buffers (counted per address) but no thread. What can still hold a thread is a client that
// reads its answer slowly: at most connections_per_address of them per address.
//
// Requests are also held to what a proxy in front reads the same way: a request with both
// Content-Length and Transfer-Encoding, with disagreeing or malformed lengths, with a body on a
// method whose body is not read, or with a malformed header name is answered 400; a body over
// the payload limit 413 at once, before any "100 Continue"; a body without a length (chunked
// too) 411. After such an answer the connection closes. Range is ignored: every answer is
// whole. The server installs its own pre-routing and 100-continue handlers for this.
class guarded_server : public httplib::Server {
  public:
    explicit guarded_server(const connection_limits &limits);

    // Connections finish the request in hand and close instead of waiting for another. Comes
    // before stop().
    void begin_stopping();

    // Told of every answer once it has been sent (or its sending failed), on the thread that
    // served it: the request, the answer and the time since the request's first byte. Set before
    // listening.
    using answer_observer = std::function<void(const httplib::Request &, const httplib::Response &,
                                               std::chrono::steady_clock::duration)>;
    void observe_answers(answer_observer observer);

    struct connection; // one client connection (defined where it is used)

  private:
    class connection_pool;

    connection_limits limits_;
    std::atomic<bool> stopping_{false};
    std::mutex stopping_mutex_;       // orders begin_stopping() and the listening set-up
    connection_pool *pool_ = nullptr; // while listening; used on the listening thread only

    // The pool that the library takes for its task queue, made when the server starts listening.
    httplib::TaskQueue *make_pool();
    bool process_and_close_socket(socket_t sock) override;
    // Serves one request whose head has arrived; false when the connection is to close.
    bool serve(connection &c);
};

// The address a client is counted by: an IPv4 address, or an IPv6 /64 (what a single subscriber
// usually holds); an IPv4-mapped IPv6 address counts as its IPv4 address.
std::string client_key(const std::string &address);
