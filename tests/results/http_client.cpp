/*
 * Sends requests to a server on this machine over plain sockets and splits the reply into status,
 * headers and body. http_get and http_post only compose the request text; http_exchange connects,
 * sends, and reads until the other side closes. Without a connection or a complete header block
 * the answer keeps its status of 0.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

int connect_loopback(int port)
{
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock < 0 || ::connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (sock >= 0)
            ::close(sock);
        return -1;
    }
    return sock;
}

http_answer http_exchange(int port, const std::string &request, int timeout_ms)
{
    http_answer answer;
    const int sock = connect_loopback(port);
    if (sock < 0)
        return answer;
    // The server may answer (413) and close before the whole request is sent: stop sending then.
    for (std::size_t sent = 0; sent < request.size();) {
        // MSG_NOSIGNAL makes a send to a closed connection fail with an error, where SIGPIPE would
        // by default end the test process.
        const ssize_t n = ::send(sock, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    std::string received;
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        // The timeout starts again for each wait, so a server that keeps sending may take longer
        // in all.
        if (::poll(&p, 1, timeout_ms) <= 0)
            break;
        char buffer[65536];
        const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(sock);
    const std::size_t end = received.find("\r\n\r\n");
    if (received.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos)
        return answer;
    // "HTTP/1.1 " is nine characters long, so the status digits start at offset 9.
    answer.status = std::atoi(received.c_str() + 9);
    // The status line stays in the headers; the blank line after them is dropped.
    answer.headers = received.substr(0, end);
    answer.body = received.substr(end + 4);
    return answer;
}

http_answer http_get(int port, const std::string &target)
{
    // Without Connection: close the server could keep the connection open, and the read would run
    // to its timeout.
    return http_exchange(port, "GET " + target +
                                   " HTTP/1.1\r\nHost: results.test\r\nConnection: close\r\n\r\n");
}

http_answer http_post(int port, const std::string &target, const std::string &body)
{
    return http_exchange(port, "POST " + target +
                                   " HTTP/1.1\r\nHost: results.test\r\n"
                                   "Content-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                   body);
}
