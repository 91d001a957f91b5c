#pragma once

#include <string>

// One exchange over a fresh loopback connection: the request bytes as given, then everything
// the server sends until it closes the connection (or `timeout_ms` passes without a byte).
struct http_answer {
    int status = 0; // 0: the connection closed without a status line
    std::string headers;
    std::string body;
};

http_answer http_exchange(int port, const std::string &request, int timeout_ms = 15000);
http_answer http_get(int port, const std::string &target);
http_answer http_post(int port, const std::string &target, const std::string &body);

// Opens a connection to 127.0.0.1:port; -1 on failure.
int connect_loopback(int port);
