#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

#include <httplib.h>

// What one client may hold of the server.
struct connection_limits {
    int threads = 32; // connections served at once
    int waiting = 64; // accepted connections waiting for a thread; beyond, accepting pauses
    std::chrono::milliseconds io_timeout{5000};       // one read or write without progress
    std::chrono::milliseconds request_timeout{10000}; // a whole request, first byte to answer
    std::chrono::milliseconds keep_alive{2000};       // idle time between two requests
    int requests_per_connection = 100;
    std::size_t header_bytes = 16 * 1024;   // request line and headers of one request
    std::size_t request_bytes = 160 * 1024; // the same with the body
};

// cpp-httplib's server with the connection handling replaced: every request has a deadline for
// the whole of it and byte budgets for its head and for all of it, on top of the per-read
// timeout, so a client that trickles a byte a second, or sends endless headers, loses its
// connection while others are served.
class guarded_server : public httplib::Server {
  public:
    explicit guarded_server(const connection_limits &limits);

    // Connections finish the request in hand and close instead of waiting for another.
    void begin_stopping() { stopping_.store(true); }

  private:
    connection_limits limits_;
    std::atomic<bool> stopping_{false};

    bool process_and_close_socket(socket_t sock) override;
};
