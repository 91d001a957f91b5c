/*
 * Exercises the parts of the upload client that need no socket: splitting a service URL into host,
 * port and path, picking a string member out of JSON text, and turning a raw HTTP answer into a
 * report. The first two are tested alone; the upload_answer tests then pass whole answers to
 * interpret_upload_answer and read the status, success flag, body and lines back from the report.
 * Table rows hand their input to the assertion as its message, so a failing row identifies itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "submit/upload.h"

namespace {

// Joins the lines with nothing between them, because each one carries its own newline. A missing,
// doubled or misplaced line end therefore fails the comparison.
std::string printed(const upload_report &report)
{
    std::string text;
    for (int i = 0; i < report.line_count; ++i)
        text += report.lines[i];
    return text;
}

// The empty line after the headers is what turns the argument into the body. An answer without it
// has no body to search, as the 200 case with a single line break shows.
std::string http_201(const std::string &body)
{
    return "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n\r\n" + body;
}

} // namespace

TEST(split_results_url, takes_host_port_and_path_prefix)
{
    // Prefix and fixed route must meet in exactly one slash: "/base/" gives
    // "/base/api/v1/submissions", and so would "/base". A missing port becomes 80, and so does an
    // empty one, as in "example.test:/x".
    struct {
        const char *url, *host, *port, *path;
    } cases[] = {
        {"http://results.kestrun.invalid", "results.kestrun.invalid", "80", "/api/v1/submissions"},
        {"http://127.0.0.1:8080", "127.0.0.1", "8080", "/api/v1/submissions"},
        {"http://example.test/bench", "example.test", "80", "/bench/api/v1/submissions"},
        {"http://example.test:81/a/b", "example.test", "81", "/a/b/api/v1/submissions"},
        {"http://example.test/", "example.test", "80", "/api/v1/submissions"},
        {"http://example.test:9000/base/", "example.test", "9000", "/base/api/v1/submissions"},
        {"http://example.test:/x", "example.test", "80", "/x/api/v1/submissions"},
    };
    for (const auto &c : cases) {
        upload_endpoint endpoint;
        split_results_url(c.url, &endpoint);
        EXPECT_STREQ(endpoint.host, c.host) << c.url;
        EXPECT_STREQ(endpoint.port, c.port) << c.url;
        EXPECT_STREQ(endpoint.path, c.path) << c.url;
    }
}

TEST(json_string_field, finds_string_members_textually)
{
    // The two lengths lie on either side of what a 1024-byte buffer holds: 1023 characters and the
    // terminator fill it, while 1024 leave no room for the terminator. The longer value must be
    // refused rather than returned shortened.
    std::string long_1023(1023, 'k'), long_1024(1024, 'k');
    struct {
        std::string body;
        const char *key;
        bool found;
        // Compared for rows with found set; in the others it has no effect. An escape loses its
        // backslash and keeps the next character, so a backslash followed by n yields a plain n,
        // not a line break.
        std::string value;
    } cases[] = {
        {"{\"result_url\":\"https://r.example/1\"}", "result_url", true, "https://r.example/1"},
        {"{\"result_url\" \t\r\n: \n \"spaced\"}", "result_url", true, "spaced"},
        {"{\"result_url\":\"https:\\/\\/r.example\\/2\"}", "result_url", true,
         "https://r.example/2"},
        {"{\"k\":\"say \\\"hi\\\" \\\\ \\n\"}", "k", true, "say \"hi\" \\ n"},
        {"{\"result_url\":\"\"}", "result_url", false, ""},
        {"{\"result_url\":42}", "result_url", false, ""},
        {"{\"result_url\":\"never closed", "result_url", false, "never closed"},
        {"{\"result_url\":\"ends in a backslash\\", "result_url", false, ""},
        {"{\"result_url\" \"no colon\"}", "result_url", false, ""},
        {"{\"result_url\"\x0b:\"vertical tab\"}", "result_url", false, ""},
        {"{\"other\":\"x\"}", "result_url", false, ""},
        {"{\"data\":{\"result_url\":\"nested\"}}", "result_url", true, "nested"},
        // The first occurrence decides, even as a string value.
        {"{\"note\":\"result_url\",\"result_url\":\"real\"}", "result_url", false, ""},
        {"{\"a\":\"x\\\"result_url\\\":\\\"inner\\\"\"}", "result_url", false, ""},
        {"{\"result_url\":\"" + long_1023 + "\"}", "result_url", true, long_1023},
        {"{\"result_url\":\"" + long_1024 + "\"}", "result_url", false, ""},
    };
    for (const auto &c : cases) {
        char out[1024];
        // Filled with a non-zero byte so that a terminator found later must have been written by
        // the call and cannot be left over from the stack.
        std::memset(out, 'Z', sizeof out);
        EXPECT_EQ(json_string_field(c.body.c_str(), c.key, out), c.found) << c.body;
        if (c.found) {
            EXPECT_EQ(std::string(out), c.value) << c.body;
        }
        // Holds for failed lookups too: the buffer must be a terminated string whatever the result
        // was.
        EXPECT_NE(std::memchr(out, '\0', sizeof out), nullptr) << c.body;
    }
}

TEST(upload_answer, reports_each_status_on_the_right_stream)
{
    const char *link_body = "{\"result_url\":\"https://r.example/results/77\"}";
    // Success needs both a status from 200 to 299 and a link in the body. The 199, 300 and 401
    // rows carry a valid link and still fail, while a 200 without one fails with its own message.
    // A first line that does not start with an HTTP version and a status gives status 0.
    struct {
        std::string answer;
        int status;
        bool success;
        std::string lines;
    } cases[] = {
        {http_201("{\"result_url\":\"https://r.example/results/77\","
                  "\"claim_url\":\"https://r.example/claim/K7Q2\"}"),
         201, true,
         "  Results uploaded (HTTP 201).\n  View your result: https://r.example/results/77\n"
         "  Claim code: K7Q2\n  Claim your result: https://r.example/claim/K7Q2\n"},
        {std::string("HTTP/1.1 200 OK\r\n\r\n") + link_body, 200, true,
         "  Results uploaded (HTTP 200).\n  View your result: https://r.example/results/77\n"},
        {std::string("HTTP/1.1 299 Odd\r\n\r\n") + link_body, 299, true,
         "  Results uploaded (HTTP 299).\n  View your result: https://r.example/results/77\n"},
        {"HTTP/1.1 200 OK\r\n\r\n{\"status\":\"ok\"}", 200, false,
         "  upload failed: server did not return a result link\n"},
        {std::string("HTTP/1.1 200 OK\r\n") + link_body, 200, false,
         "  upload failed: server did not return a result link\n"},
        {std::string("HTTP/1.1 401 Unauthorized\r\n\r\n") + link_body, 401, false,
         "  upload failed: API token was rejected (HTTP 401)\n"},
        {"HTTP/1.1 422 Unprocessable Entity\r\n\r\n{}", 422, false,
         "  upload failed: server rejected the submission as invalid (HTTP 422)\n"},
        {"HTTP/1.0 503 Service Unavailable\r\n\r\n", 503, false,
         "  upload failed: server returned HTTP 503\n"},
        {std::string("HTTP/1.1 300 Multiple\r\n\r\n") + link_body, 300, false,
         "  upload failed: server returned HTTP 300\n"},
        {std::string("HTTP/1.1 199 Early\r\n\r\n") + link_body, 199, false,
         "  upload failed: server returned HTTP 199\n"},
        {"SSH-2.0-OpenSSH_9.6\r\n", 0, false, "  upload failed: server returned HTTP 0\n"},
        {"HTTP/1.1\r\n\r\n", 0, false, "  upload failed: server returned HTTP 0\n"},
        {" HTTP/1.1 201 Created\r\n\r\n", 0, false, "  upload failed: server returned HTTP 0\n"},
    };
    for (const auto &c : cases) {
        upload_report report;
        interpret_upload_answer(c.answer.c_str(), &report);
        EXPECT_EQ(report.status, c.status) << c.answer;
        EXPECT_EQ(report.success, c.success) << c.answer;
        EXPECT_EQ(printed(report), c.lines) << c.answer;
    }
}

TEST(upload_answer, claim_code_is_the_last_segment_or_the_whole_link)
{
    // A link ending in a slash has an empty last segment, so the whole link serves as the code.
    // Escaped slashes are undone before the split: the last row yields ZZ9.
    struct {
        const char *claim, *code;
    } cases[] = {
        {"https://r.example/claim/K7Q2", "K7Q2"},
        {"https://r.example/claim/", "https://r.example/claim/"},
        {"K7Q2-PLAIN", "K7Q2-PLAIN"},
        {"/X", "X"},
        {"https:\\/\\/r.example\\/c\\/ZZ9", "ZZ9"},
    };
    for (const auto &c : cases) {
        std::string answer =
            http_201(std::string("{\"result_url\":\"u\",\"claim_url\":\"") + c.claim + "\"}");
        upload_report report;
        interpret_upload_answer(answer.c_str(), &report);
        // Must stop the test on a mismatch, since the next line reads lines[2]. The four lines are
        // the upload notice, the result link, the claim code and the claim link.
        ASSERT_EQ(report.line_count, 4) << c.claim;
        EXPECT_EQ(std::string(report.lines[2]), std::string("  Claim code: ") + c.code + "\n");
    }
    // An empty claim link is no claim link.
    upload_report report;
    // The answer is a temporary that ends with this statement, so the check below relies on the
    // report holding its own text.
    interpret_upload_answer(http_201("{\"result_url\":\"u\",\"claim_url\":\"\"}").c_str(), &report);
    EXPECT_EQ(printed(report), "  Results uploaded (HTTP 201).\n  View your result: u\n");
}

TEST(upload_answer, control_bytes_from_the_network_print_as_question_marks)
{
    // Escape, delete and tab each become one question mark, while the printable "[2J" stays. The
    // claim code is taken from the same link, so its bytes 7 and 1 must be replaced there as well.
    std::string answer = http_201("{\"result_url\":\"https://r.example/\x1b[2J\x7f\t\","
                                  "\"claim_url\":\"https://r.example/c/\x07K\x01\"}");
    upload_report report;
    interpret_upload_answer(answer.c_str(), &report);
    EXPECT_EQ(printed(report), "  Results uploaded (HTTP 201).\n"
                               "  View your result: https://r.example/?[2J??\n"
                               "  Claim code: ?K?\n"
                               "  Claim your result: https://r.example/c/?K?\n");
}

TEST(upload_answer, body_is_what_follows_the_first_blank_line_cut_at_2047)
{
    // One report serves both calls. The first also ends in the missing-link line, so the final
    // comparison would see that line twice if a call added to old lines.
    upload_report report;
    interpret_upload_answer("HTTP/1.1 200 OK\r\nA: b\r\n\r\nfirst\r\n\r\nsecond", &report);
    EXPECT_STREQ(report.body, "first\r\n\r\nsecond");

    // The JSON is 21 characters, so the body would be 2061 long. Cut at 2047, it keeps the 2040
    // spaces and the first 7 characters of the JSON, too few for the key to be found.
    std::string padding(2040, ' ');
    std::string answer = "HTTP/1.1 200 OK\r\n\r\n" + padding + "{\"result_url\":\"late\"}";
    interpret_upload_answer(answer.c_str(), &report);
    EXPECT_EQ(std::strlen(report.body), 2047u);
    EXPECT_EQ(printed(report), "  upload failed: server did not return a result link\n");
}
