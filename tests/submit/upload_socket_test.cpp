#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "build_config.h"
#include "harness/catalogue.h"
#include "submit/result_document.h"
#include "submit/upload.h"
#include "tests/support/captured.h"

// The upload client against a real service on 127.0.0.1: one connection per case, the service
// recording every byte the client sent until the client closed its end.
namespace {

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

constexpr int service_wait_ms = 10000;

// A small receive buffer and segment size keep a client's send buffer small as well, so that a
// large request cannot vanish into the buffers of the loopback connection.
int loopback_listener(int backlog, int *port, int receive_buffer = 0, int segment_size = 0)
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
bool receive_some(int fd, std::string *into)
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
void receive_request(int fd, std::string *request)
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

void send_all(int fd, const std::string &text)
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

std::string sample_document()
{
    system_info info{};
    std::strcpy(info.cpu, "PowerPC 7447A");
    std::strcpy(info.model, "PowerMac10,1");
    std::strcpy(info.operating_system, "Linux");
    std::strcpy(info.compiler, "GCC 13.3.0");
    std::strcpy(info.kernel, "Linux 6.1");
    info.cpu_cores = info.cpu_threads = info.memory_mb = 1;
    info.l1_cache_kb = info.l2_cache_kb = info.l3_cache_kb = 1;
    run_result results[test_count];
    for (int i = 0; i < test_count; ++i)
        results[i] = {1.5 * i, std::uint64_t(i), 0.5, std::uint64_t(i + 1), 1};
    static char buffer[result_document_capacity];
    int length = build_result_document(&info, results, results, results, results, 4321,
                                       &environment_not_measured, buffer);
    return std::string(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
}

std::string expected_request(int port, const std::string &document)
{
    return "POST /api/v1/submissions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(document.size()) + "\r\nConnection: close\r\n\r\n" + document;
}

struct printed_lines {
    std::string out, err;
};

printed_lines upload_to(const char *host, int port, int timeout_ms, const std::string &document)
{
    upload_endpoint endpoint;
    std::snprintf(endpoint.host, sizeof endpoint.host, "%s", host);
    std::snprintf(endpoint.port, sizeof endpoint.port, "%d", port);
    std::snprintf(endpoint.path, sizeof endpoint.path, "/api/v1/submissions");
    captured out, err;
    upload_document(out.file, err.file, &endpoint, timeout_ms, document.c_str(),
                    static_cast<int>(document.size()));
    return {out.str(), err.str()};
}

} // namespace

TEST(upload_socket, every_answer_mode_prints_its_lines_after_the_exact_request)
{
    const std::string document = sample_document();
    ASSERT_GT(document.size(), 2000u);
    const std::string created =
        "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
        "{\"id\":7,\"result_url\":\"https:\\/\\/r.example\\/results\\/7\","
        "\"claim_url\":\"https://r.example/claim/Q7X\"}";
    const std::string created_lines =
        "  Results uploaded (HTTP 201).\n  View your result: https://r.example/results/7\n"
        "  Claim code: Q7X\n  Claim your result: https://r.example/claim/Q7X\n";
    std::string oversized = "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(4100, 'p') +
                            "\r\n\r\n{\"result_url\":\"https://r.example/late\"}";
    struct {
        const char *name;
        service_mode mode;
        std::string answer;
        std::string out, err;
    } cases[] = {
        {"created with claim", service_mode::answer, created, created_lines, ""},
        {"answer in two pieces", service_mode::answer_in_pieces, created, created_lines, ""},
        {"answer then silence", service_mode::answer_and_stay, created, created_lines, ""},
        {"claim link ending in a slash", service_mode::answer,
         "HTTP/1.1 201 Created\r\n\r\n{\"result_url\":\"u\",\"claim_url\":\"https://r/c/\"}",
         "  Results uploaded (HTTP 201).\n  View your result: u\n  Claim code: https://r/c/\n"
         "  Claim your result: https://r/c/\n",
         ""},
        {"escape byte in the link", service_mode::answer,
         "HTTP/1.1 201 Created\r\n\r\n{\"result_url\":\"https://r/\x1b]0;owned\x07\"}",
         "  Results uploaded (HTTP 201).\n  View your result: https://r/?]0;owned?\n", ""},
        {"200 without a link", service_mode::answer, "HTTP/1.1 200 OK\r\n\r\n{\"ok\":true}", "",
         "  upload failed: server did not return a result link\n"},
        {"401", service_mode::answer, "HTTP/1.1 401 Unauthorized\r\n\r\n{}", "",
         "  upload failed: API token was rejected (HTTP 401)\n"},
        {"422", service_mode::answer, "HTTP/1.1 422 Unprocessable Entity\r\n\r\n", "",
         "  upload failed: server rejected the submission as invalid (HTTP 422)\n"},
        {"503 over HTTP/1.0", service_mode::answer, "HTTP/1.0 503 Service Unavailable\r\n\r\n", "",
         "  upload failed: server returned HTTP 503\n"},
        {"not HTTP", service_mode::answer, "220 smtp.example ESMTP ready\r\n", "",
         "  upload failed: server returned HTTP 0\n"},
        {"link beyond 4095 bytes", service_mode::answer, oversized, "",
         "  upload failed: server did not return a result link\n"},
        {"closed without a byte", service_mode::close_silently, "", "",
         "  upload error: no server response\n"},
        {"never answers", service_mode::never_answer, "", "",
         "  upload error: no server response\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_service service(c.mode, c.answer);
        ASSERT_GE(service.listener, 0);
        printed_lines lines = upload_to("127.0.0.1", service.port, 1000, document);
        service.finish();
        EXPECT_EQ(lines.out, c.out);
        EXPECT_EQ(lines.err, c.err);
        EXPECT_EQ(service.request, expected_request(service.port, document));
    }
}

TEST(upload_socket, a_service_that_hangs_up_mid_request_does_not_kill_the_process)
{
    // A request close to the largest one. Reset at once, the connection may already be dead when
    // the connect completes, or the request may still fit the loopback buffers (then the answer
    // is missing); reset while the client waits to send more, the send fails.
    std::string document = "{\"pad\":\"" + std::string(130000, 'x') + "\"}";
    {
        test_service service(service_mode::hang_up_at_once, "", 2048);
        ASSERT_GE(service.listener, 0);
        printed_lines lines = upload_to("127.0.0.1", service.port, 1000, document);
        service.finish();
        EXPECT_EQ(lines.out, "");
        EXPECT_TRUE(lines.err == "  upload error: send failed\n" ||
                    lines.err == "  upload error: no server response\n" ||
                    lines.err == "  upload error: cannot connect to 127.0.0.1:" +
                                     std::to_string(service.port) + "\n")
            << lines.err;
    }
    {
        test_service service(service_mode::hang_up_later, "", 2048, 536);
        ASSERT_GE(service.listener, 0);
        printed_lines lines = upload_to("127.0.0.1", service.port, 1000, document);
        service.finish();
        EXPECT_EQ(lines.out, "");
        EXPECT_EQ(lines.err, "  upload error: send failed\n");
    }
    {
        // A reset after the service's end is closed is a broken pipe for the next send: the
        // signal that would end the process unless the send asks for none.
        test_service service(service_mode::half_close_then_reset, "", 2048, 536);
        ASSERT_GE(service.listener, 0);
        printed_lines lines = upload_to("127.0.0.1", service.port, 1000, document);
        service.finish();
        EXPECT_EQ(lines.out, "");
        EXPECT_EQ(lines.err, "  upload error: send failed\n");
    }
}

TEST(upload_socket, a_refused_port_cannot_be_connected)
{
    int port = 0;
    int fd = loopback_listener(1, &port);
    ASSERT_GE(fd, 0);
    close(fd); // nothing listens there any more
    printed_lines lines = upload_to("127.0.0.1", port, 1000, sample_document());
    EXPECT_EQ(lines.out, "");
    EXPECT_EQ(lines.err,
              "  upload error: cannot connect to 127.0.0.1:" + std::to_string(port) + "\n");
}

TEST(upload_socket, a_connection_that_never_completes_gives_up_after_the_timeout)
{
    // A listener whose accept queue is full drops further connection requests unanswered.
    int port = 0;
    int listener = loopback_listener(0, &port);
    ASSERT_GE(listener, 0);
    int queued = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(connect(queued, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    printed_lines lines = upload_to("127.0.0.1", port, 1000, sample_document());
    EXPECT_EQ(lines.out, "");
    EXPECT_EQ(lines.err,
              "  upload error: cannot connect to 127.0.0.1:" + std::to_string(port) + "\n");
    close(queued);
    close(listener);
}

TEST(upload_socket, an_unresolvable_host_is_reported_by_name)
{
    printed_lines lines = upload_to("no-such-host.kestrun.invalid", 80, 1000, sample_document());
    EXPECT_EQ(lines.out, "");
    EXPECT_EQ(lines.err, "  upload error: cannot resolve no-such-host.kestrun.invalid\n");
}

TEST(upload_socket, upload_results_posts_to_the_built_in_service)
{
    upload_endpoint endpoint;
    split_results_url(KESTRUN_RESULTS_URL, &endpoint);
    if (std::strstr(endpoint.host, ".invalid") == nullptr)
        GTEST_SKIP() << "built with a reachable results service: " << KESTRUN_RESULTS_URL;
    system_info info{};
    run_result results[test_count]{};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    upload_results(&info, results, results, results, results, 1, &environment_not_measured);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("  upload error: cannot resolve ") + endpoint.host + "\n");
}

TEST(upload_socket, a_request_over_139999_characters_is_abandoned_silently)
{
    test_service service(service_mode::answer,
                         "HTTP/1.1 201 Created\r\n\r\n{\"result_url\":\"https://r.example/big\"}");
    ASSERT_GE(service.listener, 0);
    std::size_t header = expected_request(service.port, std::string(139000, 'x')).size() - 139000;
    std::string largest(139999 - header, 'x');
    ASSERT_EQ(expected_request(service.port, largest).size(), 139999u);
    printed_lines lines = upload_to("127.0.0.1", service.port, 1000, largest);
    service.finish();
    EXPECT_EQ(lines.out,
              "  Results uploaded (HTTP 201).\n  View your result: https://r.example/big\n");
    EXPECT_EQ(lines.err, "");
    EXPECT_EQ(service.request, expected_request(service.port, largest));

    // One character more and nothing is attempted (the listener would still take a connection).
    lines = upload_to("127.0.0.1", service.port, 1000, largest + "x");
    EXPECT_EQ(lines.out, "");
    EXPECT_EQ(lines.err, "");
}
