/*
 * Runs the whole upload path over loopback TCP and compares the bytes sent, the text on both
 * streams and the outcome. A test_service plays the server on its own thread while upload_to calls
 * the client on the test's thread. The service must be finished before its recorded request is
 * read, because the worker appends to it until the connection ends. Later tests cover failures to
 * connect or resolve, the file kept when nothing could be delivered, and the largest request the
 * client will send.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "build_config.h"
#include "harness/catalogue.h"
#include "submit/result_document.h"
#include "submit/upload.h"
#include "tests/support/captured.h"
#include "tests/support/loopback_service.h"
#include "tests/support/sample_document.h"
#include "tests/support/scratch_folder.h"

// The upload client against a real service on 127.0.0.1: one connection per case.
namespace {

// The request is compared byte for byte, so header order, the port in Host and the length all
// matter. In the modes that read a full request the service keeps recording after it, so surplus
// bytes from the client would break the equality too.
std::string expected_request(int port, const std::string &document,
                             const char *path = "/api/v1/submissions")
{
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(document.size()) + "\r\nConnection: close\r\n\r\n" + document;
}

// The member order matters: upload_to fills this by position, and swapping the two strings would
// compile and exchange the streams.
struct printed_lines {
    std::string out, err;
    upload_outcome outcome;
};

// Fills the endpoint directly, without split_results_url, so a fault in URL parsing cannot affect
// the tests that use this helper.
printed_lines upload_to(const char *host, int port, int timeout_ms, const std::string &document)
{
    upload_endpoint endpoint;
    std::snprintf(endpoint.host, sizeof endpoint.host, "%s", host);
    std::snprintf(endpoint.port, sizeof endpoint.port, "%d", port);
    std::snprintf(endpoint.path, sizeof endpoint.path, "/api/v1/submissions");
    captured out, err;
    upload_outcome outcome = upload_document(out.file, err.file, &endpoint, timeout_ms,
                                             document.c_str(), static_cast<int>(document.size()));
    // The strings are copied here while both captures are alive; str() flushes first, since a
    // memory stream updates its text and size on a flush or close.
    return {out.str(), err.str(), outcome};
}

} // namespace

TEST(upload_socket, every_answer_mode_prints_its_lines_after_the_exact_request)
{
    const std::string document = sample_result_document();
    ASSERT_GT(document.size(), 2000u);
    const std::string created =
        "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
        "{\"id\":7,\"result_url\":\"https:\\/\\/r.example\\/results\\/7\","
        "\"claim_url\":\"https://r.example/claim/Q7X\"}";
    const std::string created_lines =
        "  Results uploaded (HTTP 201).\n  View your result: https://r.example/results/7\n"
        "  Claim code: Q7X\n  Claim your result: https://r.example/claim/Q7X\n";
    // The status line takes 17 bytes and the padding header 4111 before its line end, so the blank
    // line and the link start past byte 4095. The status is still read, which makes the outcome
    // accepted rather than linked.
    std::string oversized = "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(4100, 'p') +
                            "\r\n\r\n{\"result_url\":\"https://r.example/late\"}";
    constexpr upload_outcome linked = upload_outcome::linked;
    constexpr upload_outcome accepted = upload_outcome::accepted;
    constexpr upload_outcome not_delivered = upload_outcome::not_delivered;
    // The outcome separates three results: linked for a 2xx with a link, accepted for a 2xx
    // without one, and not_delivered for the rest. In the two-piece row the first send is just
    // "HTTP/1.1 201" and the remainder follows 200 ms later, so a client that stopped after one
    // read would have no link to print.
    struct {
        const char *name;
        service_mode mode;
        std::string answer;
        std::string out, err;
        upload_outcome outcome;
    } cases[] = {
        {"created with claim", service_mode::answer, created, created_lines, "", linked},
        {"answer in two pieces", service_mode::answer_in_pieces, created, created_lines, "",
         linked},
        {"answer then silence", service_mode::answer_and_stay, created, created_lines, "", linked},
        {"claim link ending in a slash", service_mode::answer,
         "HTTP/1.1 201 Created\r\n\r\n{\"result_url\":\"u\",\"claim_url\":\"https://r/c/\"}",
         "  Results uploaded (HTTP 201).\n  View your result: u\n  Claim code: https://r/c/\n"
         "  Claim your result: https://r/c/\n",
         "", linked},
        {"escape byte in the link", service_mode::answer,
         "HTTP/1.1 201 Created\r\n\r\n{\"result_url\":\"https://r/\x1b]0;owned\x07\"}",
         "  Results uploaded (HTTP 201).\n  View your result: https://r/?]0;owned?\n", "", linked},
        {"200 without a link", service_mode::answer, "HTTP/1.1 200 OK\r\n\r\n{\"ok\":true}", "",
         "  upload failed: server did not return a result link\n", accepted},
        {"401", service_mode::answer, "HTTP/1.1 401 Unauthorized\r\n\r\n{}", "",
         "  upload failed: API token was rejected (HTTP 401)\n", not_delivered},
        {"422", service_mode::answer, "HTTP/1.1 422 Unprocessable Entity\r\n\r\n", "",
         "  upload failed: server rejected the submission as invalid (HTTP 422)\n", not_delivered},
        {"503 over HTTP/1.0", service_mode::answer, "HTTP/1.0 503 Service Unavailable\r\n\r\n", "",
         "  upload failed: server returned HTTP 503\n", not_delivered},
        {"not HTTP", service_mode::answer, "220 smtp.example ESMTP ready\r\n", "",
         "  upload failed: server returned HTTP 0\n", not_delivered},
        {"link beyond 4095 bytes", service_mode::answer, oversized, "",
         "  upload failed: server did not return a result link\n", accepted},
        {"closed without a byte", service_mode::close_silently, "", "",
         "  upload error: no server response\n", not_delivered},
        {"never answers", service_mode::never_answer, "", "",
         "  upload error: no server response\n", not_delivered},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_service service(c.mode, c.answer);
        ASSERT_GE(service.listener, 0);
        // The 1000 ms limit is longer than the 200 ms gap between the two pieces and far shorter
        // than the service's own 10 s wait, so in the silent modes it is the client that gives up
        // first.
        printed_lines lines = upload_to("127.0.0.1", service.port, 1000, document);
        // Joins the worker, after which the recorded request can be read without a race.
        service.finish();
        EXPECT_EQ(lines.out, c.out);
        EXPECT_EQ(lines.err, c.err);
        EXPECT_EQ(lines.outcome, c.outcome);
        EXPECT_EQ(service.request, expected_request(service.port, document));
    }
}

TEST(upload_socket, a_base_url_with_port_and_path_gives_the_request_its_target_and_host)
{
    test_service service(service_mode::answer,
                         "HTTP/1.1 201 Created\r\n\r\n{\"result_url\":\"https://r.example/1\"}");
    ASSERT_GE(service.listener, 0);
    const std::string document = sample_result_document();
    // The trailing slash is deliberate: the request target must come out as
    // /kestrun/api/v1/submissions, with no doubled slash. The port is known only after the service
    // has bound its listener, so the URL is built at run time.
    const std::string url = "http://127.0.0.1:" + std::to_string(service.port) + "/kestrun/";
    upload_endpoint endpoint;
    split_results_url(url.c_str(), &endpoint);
    captured out, err;
    EXPECT_EQ(upload_document(out.file, err.file, &endpoint, 1000, document.c_str(),
                              static_cast<int>(document.size())),
              upload_outcome::linked);
    service.finish();
    EXPECT_EQ(service.request,
              expected_request(service.port, document, "/kestrun/api/v1/submissions"));
}

TEST(upload_socket, a_service_that_hangs_up_mid_request_does_not_kill_the_process)
{
    // A request close to the largest one. Reset at once, the connection may already be dead when
    // the connect completes, or the request may still fit the loopback buffers (then the answer
    // is missing); reset while the client waits to send more, the send fails.
    std::string document = "{\"pad\":\"" + std::string(130000, 'x') + "\"}";
    {
        // Just the receive buffer is reduced here, so timing decides how far the client gets
        // before the reset. That is why three different messages are accepted below.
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
        // With a 2048-byte buffer and 536-byte segments, a request of about 130 KB cannot
        // disappear into the connection's buffers. The client is still waiting to send when the
        // reset comes after 300 ms, well within its 1000 ms limit, so one message is possible.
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
    // Binding to port 0 lets the kernel choose a free port, and closing the listener leaves a
    // number that was just shown to be usable but now refuses connections.
    int fd = loopback_listener(1, &port);
    ASSERT_GE(fd, 0);
    close(fd); // nothing listens there any more
    printed_lines lines = upload_to("127.0.0.1", port, 1000, sample_result_document());
    EXPECT_EQ(lines.out, "");
    EXPECT_EQ(lines.err,
              "  upload error: cannot connect to 127.0.0.1:" + std::to_string(port) + "\n");
}

TEST(upload_socket, a_connection_that_never_completes_gives_up_after_the_timeout)
{
    // A listener whose accept queue is full drops further connection requests unanswered.
    int port = 0;
    // A backlog of 0 leaves room for one waiting connection. The queued socket below takes it and
    // is never accepted, so the client's own attempt goes unanswered.
    int listener = loopback_listener(0, &port);
    ASSERT_GE(listener, 0);
    int queued = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Succeeds although nothing calls accept, because the kernel completes the handshake for a
    // queued connection. It must come before the upload, or the client would get that place
    // itself.
    ASSERT_EQ(connect(queued, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    printed_lines lines = upload_to("127.0.0.1", port, 1000, sample_result_document());
    EXPECT_EQ(lines.out, "");
    EXPECT_EQ(lines.err,
              "  upload error: cannot connect to 127.0.0.1:" + std::to_string(port) + "\n");
    close(queued);
    close(listener);
}

TEST(upload_socket, an_unresolvable_host_is_reported_by_name)
{
    // Names under .invalid are reserved and never resolve, so the result does not depend on the
    // network. The port plays no part, and the message leaves it out.
    printed_lines lines =
        upload_to("no-such-host.kestrun.invalid", 80, 1000, sample_result_document());
    EXPECT_EQ(lines.out, "");
    EXPECT_EQ(lines.err, "  upload error: cannot resolve no-such-host.kestrun.invalid\n");
}

TEST(upload_socket, upload_results_keeps_what_the_built_in_service_never_got)
{
    upload_endpoint endpoint;
    split_results_url(KESTRUN_RESULTS_URL, &endpoint);
    // With a resolvable host the call below would send a real submission, so such a build skips
    // before anything runs.
    if (std::strstr(endpoint.host, ".invalid") == nullptr)
        GTEST_SKIP() << "built with a reachable results service: " << KESTRUN_RESULTS_URL;
    // Two separate folders show where the file goes: it must appear in the working folder while
    // the one named by HOME stays empty. Destruction runs in reverse order, so the environment and
    // working folder objects end before the folders they refer to.
    scratch_folder here, home;
    working_folder inside(here.path);
    environment_value home_folder("HOME", home.path.c_str());
    system_info info{};
    run_result results[test_count]{};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    upload_results(&info, results, results, results, results, 1, &environment_not_measured);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("  upload error: cannot resolve ") + endpoint.host + "\n");

    // Must stop the test when no file was kept, because the name is read through begin(), which
    // cannot be dereferenced on an empty set.
    ASSERT_EQ(here.names().size(), 1u);
    EXPECT_TRUE(home.names().empty());
    const std::string name = *here.names().begin();
    // Built from the current path rather than here.path, since the two can differ in spelling when
    // a parent folder is a symbolic link.
    const std::string path = std::filesystem::current_path().string() + "/" + name;
    EXPECT_EQ(out, "  Result kept in " + path + "\n  This build names no results service (" +
                       KESTRUN_RESULTS_URL +
                       " never resolves).\n  Build kestrun for one with cmake "
                       "-DKESTRUN_RESULTS_URL=http://HOST[:PORT][/PATH]\n  and send the file with "
                       "that build: kestrun --submit " +
                       path + "\n");
    static char document[result_document_capacity];
    // Built again from the same arguments, so the kept file must match byte for byte. This holds
    // as long as the builder's output depends on nothing else, such as the time of the call.
    int length = build_result_document(&info, results, results, results, results, 1,
                                       &environment_not_measured, document);
    EXPECT_EQ(here.read(name), std::string(document, static_cast<std::size_t>(length)));
}

TEST(upload_socket, a_request_over_139999_characters_is_abandoned_silently)
{
    test_service service(service_mode::answer,
                         "HTTP/1.1 201 Created\r\n\r\n{\"result_url\":\"https://r.example/big\"}");
    ASSERT_GE(service.listener, 0);
    // The header size depends on the digits of the port and of the length. Measuring it with
    // 139000 characters gives a six-digit length, the same as for the final document: with a
    // five-digit port the header is 135 bytes and the document 139864.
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
