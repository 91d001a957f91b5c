#pragma once

// A service on 127.0.0.1 for the upload client's tests: it takes one connection, records every byte
// the client sent until the client closed its end, and answers (or fails to) as its mode says.
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

enum class service_mode {
    answer,                // read the request, send the answer, close
    answer_in_pieces,      // the answer in two sends 200 ms apart
    answer_and_stay,       // send the answer but keep the connection open
    close_silently,        // read the request, close without a byte
    never_answer,          // read the request, wait for the client to give up
    hang_up_at_once,       // accept and reset the connection without reading
    hang_up_later,         // accept, read nothing for 300 ms, then reset the connection
    half_close_then_reset, // read 4 KiB, end its own direction, then reset the connection
};

inline constexpr int service_wait_ms = 10000;

// A small receive buffer and segment size keep a client's send buffer small as well, so that a
// large request cannot vanish into the buffers of the loopback connection.
inline int loopback_listener(int backlog, int *port, int receive_buffer = 0, int segment_size = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (segment_size > 0)
        setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment_size, sizeof segment_size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

// Appends what arrives within the wait; false on end of stream, error or silence.
inline bool receive_some(int fd, std::string *into)
{
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, service_wait_ms) <= 0)
        return false;
    char chunk[8192];
    ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0)
        return false;
    into->append(chunk, static_cast<std::size_t>(got));
    return true;
}

// Reads the header block and as many body bytes as its Content-Length announces.
inline void receive_request(int fd, std::string *request)
{
    for (;;) {
        std::size_t end = request->find("\r\n\r\n");
        if (end != std::string::npos) {
            std::size_t at = request->find("Content-Length: ");
            std::size_t body = at == std::string::npos ? 0 : std::stoul(request->substr(at + 16));
            if (request->size() >= end + 4 + body)
                return;
        }
        if (!receive_some(fd, request))
            return;
    }
}

inline void send_all(int fd, const std::string &text)
{
    std::size_t sent = 0;
    while (sent < text.size()) {
        ssize_t done = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (done <= 0)
            return;
        sent += static_cast<std::size_t>(done);
    }
}

struct test_service {
    int listener = -1;
    int port = 0;
    std::string request;
    std::thread worker;

    test_service(service_mode mode, std::string answer, int receive_buffer = 0,
                 int segment_size = 0)
    {
        listener = loopback_listener(8, &port, receive_buffer, segment_size);
        worker = std::thread([this, mode, answer] { serve(mode, answer); });
    }
    ~test_service()
    {
        if (worker.joinable())
            worker.join();
        if (listener >= 0)
            close(listener);
    }
    // Waits for the one connection to be over; `request` is complete afterwards.
    void finish() { worker.join(); }

    void serve(service_mode mode, const std::string &answer)
    {
        pollfd entry{listener, POLLIN, 0};
        if (poll(&entry, 1, service_wait_ms) <= 0)
            return;
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            return;
        if (mode == service_mode::hang_up_at_once || mode == service_mode::hang_up_later) {
            if (mode == service_mode::hang_up_later)
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            linger reset{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(fd);
            return;
        }
        if (mode == service_mode::half_close_then_reset) {
            while (request.size() < 4096 && receive_some(fd, &request)) {}
            shutdown(fd, SHUT_WR);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            linger reset{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(fd);
            return;
        }
        receive_request(fd, &request);
        switch (mode) {
        case service_mode::answer:
        case service_mode::answer_and_stay:
            send_all(fd, answer);
            break;
        case service_mode::answer_in_pieces:
            send_all(fd, answer.substr(0, 12));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            send_all(fd, answer.substr(12));
            break;
        default:
            break;
        }
        if (mode == service_mode::answer || mode == service_mode::answer_in_pieces ||
            mode == service_mode::close_silently)
            shutdown(fd, SHUT_WR);
        // Anything the client sends after its request would show up here.
        while (receive_some(fd, &request)) {}
        close(fd);
    }
};
