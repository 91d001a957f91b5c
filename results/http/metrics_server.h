#pragma once

#include <functional>
#include <string>
#include <thread>

#include <httplib.h>

// The metrics' own listener (--metrics-listen): GET /metrics answered with what `render` makes
// (the Prometheus text format), every other request 404. A small server apart from the public
// one and its route table, for an address that only the operator's monitoring reaches: two
// threads, 5-second read and write timeouts, bodies refused.
class metrics_server {
  public:
    explicit metrics_server(std::function<std::string()> render);
    ~metrics_server();

    // Binds and starts serving; port 0 picks a free one. False with a reason when the address
    // cannot be had.
    bool start(const std::string &host, int port, std::string *error);
    int port() const { return port_; }
    void stop();

  private:
    httplib::Server server_;
    std::function<std::string()> render_;
    std::thread thread_;
    int port_ = 0;
};
