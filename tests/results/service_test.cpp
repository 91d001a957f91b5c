/*
 * Tests the service from outside, mostly over loopback HTTP, with the fixture's tests run on both
 * SQLite and PostgreSQL. They cover a submission's way to its verdict, malformed requests, limits
 * by client and by queue, blocks, slow connections and list queries. Several set workers to zero,
 * so that submissions stay queued and the answers depend on admission alone. Each fixture test
 * adjusts its settings, calls start, then asks through the port that start recorded. The plain
 * tests at the end check network parsing, terminal escaping and listening without the fixture.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "results/admin/command.h"
#include "results/http/blocks.h"
#include "results/service.h"
#include "results/verification/verify.h"

#include "documents.h"
#include "http_client.h"
#include "sample_runs.h"
#include "scratch_database.h"
#include "service_fixture.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class service_test : public service_fixture {};

// The engine's name reaches SetUp through GetParam and also ends the test's name. Without a
// PostgreSQL server the "postgres" instances are skipped, not failed.
INSTANTIATE_TEST_SUITE_P(engines, service_test, ::testing::Values("sqlite", "postgres"),
                         [](const auto &info) { return std::string(info.param); });

// Follows one run from submission through verdict, lists and page, then a second one with an
// altered checksum. The document has to come from sample_document, whose checksums the program's
// own run functions produced, because the first run must end as verified.
TEST_P(service_test, accepts_verifies_keeps_and_serves_a_run)
{
    const std::string document = sample_document();
    start();

    const http_answer posted = http_post(port, submissions, document);
    ASSERT_EQ(posted.status, 201) << posted.body;
    const json answer = json::parse(posted.body);
    const std::int64_t id = id_of(answer);
    EXPECT_EQ(answer["result_url"], "http://results.test/kestrun/r/" + std::to_string(id));
    const std::string claim = answer["claim_url"];
    const std::string claim_base = "http://results.test/kestrun/claim/";
    EXPECT_EQ(claim.substr(0, claim_base.size()), claim_base);
    EXPECT_EQ(claim.size(), claim_base.size() + 32); // 128 bits as hex digits
    EXPECT_EQ(claim.find_first_not_of("0123456789abcdef", claim_base.size()), std::string::npos)
        << claim;

    const json result = verdict_of(id);
    EXPECT_EQ(result["state"], "verified") << result["reason"];
    EXPECT_EQ(result["extended_instructions_kernel"], "scalar");
    EXPECT_EQ(result["machine"]["cpu"], "PowerPC G4 7447A, altivec supported");
    // The original bytes, not a rendering of them.
    const http_answer raw = http_get(port, "/kestrun/api/v1/results/" + std::to_string(id));
    // The answer carries the document as its last member, followed by one closing brace, so the
    // final size + 1 bytes must equal the document and that brace. Parsing both sides and
    // comparing them would miss a change in spacing or number format.
    EXPECT_EQ(raw.body.substr(raw.body.size() - document.size() - 1), document + "}");
    EXPECT_NE(raw.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);

    // The same run again is kept once.
    const http_answer replay = http_post(port, submissions, document);
    // A replay is answered 200 where the first submission got 201, and it names the same result.
    EXPECT_EQ(replay.status, 200);
    EXPECT_EQ(json::parse(replay.body)["result_url"], answer["result_url"]);

    const json ranked = get_json("/kestrun/api/v1/results?row=primes&sort=best");
    ASSERT_EQ(ranked["results"].size(), 1u);
    EXPECT_EQ(ranked["results"][0]["id"], id);
    EXPECT_GT(ranked["results"][0]["figure"].get<double>(), 0.0);
    EXPECT_EQ(ranked["results"][0]["unit"], "Mcand/s");
    // The list's older words still read: suite for the workload suite, tests and mode.
    const json newer = get_json("/kestrun/api/v1/results?workload_suite=kestrun-cpu-v2&"
                                "suite=real&threads=one&row=sorting");
    EXPECT_EQ(newer["results"][0]["figure"],
              get_json("/kestrun/api/v1/results?suite=kestrun-cpu-v2&tests=real&"
                       "mode=singlecore&row=sorting")["results"][0]["figure"]);
    // A different row, suite and thread count must give a different figure. Without this check, a
    // list that ignored its filters would pass the comparison above, since both queries would
    // return the same value.
    EXPECT_NE(newer["results"][0]["figure"], ranked["results"][0]["figure"]);
    // The name is percent-encoded because a space would end the target in the request line. The
    // search below begins with a line break, so the id has to be the first column of its line.
    const http_answer csv = http_get(
        port, "/kestrun/api/v1/results.csv?cpu=PowerPC%20G4%207447A,%20altivec%20supported");
    EXPECT_EQ(csv.status, 200);
    EXPECT_NE(csv.body.find("\r\n" + std::to_string(id) + ",\"http://results.test/kestrun/r/"),
              std::string::npos)
        << csv.body;

    // A forged checksum is kept, and rejected naming its row.
    json forged = json::parse(sample_document(80001));
    // Duration 80001 differs from 80000 only in its lowest base-64 digit, 1 instead of 0, so one
    // Floating Point Math measurement counts one more iteration and the document is work of its
    // own. Element 5 of the real tests, run on one thread, is what the verdict must name as
    // real.compression.one.
    forged["score_details"]["real_tests"][5]["singlecore"]["checksum"] = "12345";
    const http_answer f = http_post(port, submissions, forged.dump());
    ASSERT_EQ(f.status, 201);
    const json rejected = verdict_of(id_of(json::parse(f.body)));
    EXPECT_EQ(rejected["state"], "rejected");
    EXPECT_EQ(rejected["rejected_row"], "real.compression.one");

    // The printed link leads to the result's page; routes outside the public URL's path do not
    // exist.
    const http_answer link = http_get(port, "/kestrun/r/" + std::to_string(id));
    EXPECT_EQ(link.status, 200);
    EXPECT_EQ(http_get(port, "/api/v1/health").status, 404);
}

// Each request must leave the service answering and the database as it was, apart from the
// documents that were accepted.
TEST_P(service_test, hostile_requests_leave_it_running_and_consistent)
{
    start();
    const std::string doc = made_up_document("PowerPC G4", 5000);
    // Builds a request whose headers may contradict its body. Each line in head_extra must bring
    // its own CRLF, since the next header follows directly. "Connection: close" asks the service
    // to end the connection after one answer.
    auto post_raw = [&](const std::string &head_extra, const std::string &body) {
        return "POST " + submissions + " HTTP/1.1\r\nHost: results.test\r\n" + head_extra +
               "Connection: close\r\n\r\n" + body;
    };
    auto with_length = [&](const std::string &body) {
        return post_raw("Content-Length: " + std::to_string(body.size()) + "\r\n", body);
    };
    // Sends the body as a single chunk: its size in hexadecimal, the bytes, then the zero-sized
    // chunk that ends the message. A body of 5000 bytes starts with "1388".
    auto chunked = [](const std::string &body) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", body.size());
        return size + body + "\r\n0\r\n\r\n";
    };
    // Changes the first occurrence only. The text must be present in the document: otherwise find
    // gives npos and replace throws std::out_of_range, which shows that a case no longer fits the
    // document.
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string s = doc;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Lines each short enough for the library, 30 KB together.
    std::string many_headers;
    for (int i = 0; i < 300; ++i)
        many_headers += "X-Filler-" + std::to_string(i) + ": " + std::string(90, 'a') + "\r\n";
    // 10^5 levels fit the size bound only unclosed (not JSON then); 6 x 10^4 fit closed.
    const std::string deep(100000, '[');
    // Closed brackets make valid JSON, so this one parses and is refused for its content with 422,
    // while the unclosed one is a syntax error and gets 400.
    const std::string deep_closed = std::string(60000, '[') + std::string(60000, ']');
    // Each document that is kept is a run of its own work: the same measurements under another
    // name would be a copy.
    auto other_run = [](int serial, const std::string &cpu) {
        // The first 19 characters are the brace (1), "cpu" in quotes (5), the colon (1) and
        // "PowerPC G4" in quotes (12). The new name is inserted as JSON text, so the caller must
        // already have escaped it. The serial changes the duration, which keeps the runs distinct.
        return made_up_document("PowerPC G4", 5000 + static_cast<std::uint64_t>(serial))
            .replace(0, 19, "{\"cpu\":\"" + cpu + "\"");
    };
    const std::string twice = other_run(1, "PowerPC G4 (twice)");
    // The backslashes survive into the JSON text, where they escape the quotes. The name that the
    // service reads therefore has plain quotes, as the last checks of this test expect.
    const std::string html = "<script>alert(\\\"x\\\")</script><img src=x onerror=alert(1)>";
    // The cases run in order against one service, so what an earlier case leaves behind is there
    // for the later ones. In the statuses, 400 goes with broken JSON or framing, 422 with JSON
    // that parses but is no acceptable document, 413 with a body that is too long and 411 with a
    // missing length. The chunk size a00000 is hexadecimal for 10,485,760, the same 10 MB that the
    // Expect case announces.
    const struct {
        const char *name;
        std::string request;
        int status; // 0: the connection may also just close
        bool kept;
    } cases[] = {
        {"truncated JSON", with_length(doc.substr(0, 4000)), 400, false},
        {"nested 10^5 deep", with_length(deep), 400, false},
        {"nested 6 x 10^4 deep", with_length(deep_closed), 422, false},
        {"10 MB body", with_length(std::string(10 * 1024 * 1024, '{')), 413, false},
        {"chunked 10 MB body",
         post_raw("Transfer-Encoding: chunked\r\n",
                  "a00000\r\n" + std::string(0xa00000, ' ') + "\r\n0\r\n\r\n"),
         0, false},
        {"Content-Length beyond the body",
         post_raw("Content-Length: " + std::to_string(doc.size() + 100) + "\r\n", doc), 0, false},
        {"Content-Length short of the body",
         post_raw("Content-Length: " + std::to_string(doc.size() - 10) + "\r\n", doc), 400, false},
        {"Content-Length not a number", post_raw("Content-Length: 12x\r\n", doc), 0, false},
        {"NUL in a string", with_length(replaced("PowerMac10,2", "Power\\u0000Mac")), 422, false},
        {"invalid UTF-8", with_length(replaced("PowerMac10,2", "Power\xc3\x28Mac")), 400, false},
        {"NaN", with_length(replaced("\"duration_ms\":5000", "\"duration_ms\":NaN")), 400, false},
        {"1e999", with_length(replaced("\"duration_ms\":5000", "\"duration_ms\":1e999")), 422,
         false},
        {"duplicate member", with_length(replaced("{\"cpu\":", "{\"cpu\":\"x\",\"cpu\":")), 422,
         false},
        {"header flood", post_raw(many_headers, doc), 0, false},
        // Answered before "100 Continue", so that the client never sends the body.
        {"over-long body announced with Expect",
         post_raw("Content-Length: 10485760\r\nExpect: 100-continue\r\n", ""), 413, false},
        // Framing that a proxy in front could read differently: each would smuggle a request.
        {"chunked and Content-Length",
         post_raw("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunked(doc)), 400, false},
        {"two different Content-Lengths",
         post_raw("Content-Length: " + std::to_string(doc.size()) + "\r\nContent-Length: 5\r\n",
                  doc),
         400, false},
        {"space before a header's colon", post_raw("Transfer-Encoding : chunked\r\n", doc), 400,
         false},
        {"body without a length", post_raw("", doc), 411, false},
        {"GET with a body",
         "GET /kestrun/api/v1/health HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n"
         "GET /kestrun/api/v1/results HTTP/1.1\r\n\r\n",
         400, false},
        {"the same Content-Length twice",
         post_raw("Content-Length: " + std::to_string(twice.size()) +
                      "\r\nContent-Length: " + std::to_string(twice.size()) + "\r\n",
                  twice),
         201, true},
        {"endless header line", post_raw(std::string(200000, 'a') + "\r\n", doc), 0, false},
        {"SQL in the name", with_length(other_run(2, "G4'); DELETE FROM results; --")), 201, true},
        {"HTML in the name", with_length(other_run(3, html)), 201, true},
    };
    // Counts the documents that should be in the database so far, so that the loop can compare
    // after each case and name the one that broke the count.
    std::int64_t kept = 0;
    for (const auto &c : cases) {
        const http_answer a = http_exchange(port, c.request);
        if (c.status != 0) {
            EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        } else {
            // Status 0 stands for a connection that ended without an answer. Either that or a 4xx
            // will do here, but a 5xx or a success will not.
            EXPECT_TRUE(a.status == 0 || (a.status >= 400 && a.status < 500))
                << c.name << ": " << a.status;
        }
        kept += c.kept ? 1 : 0;
        // Stops the test at once when the service no longer answers, since the remaining cases
        // would fail for the same reason and hide which request caused it.
        ASSERT_EQ(http_get(port, "/kestrun/api/v1/health").status, 200) << "after " << c.name;
        // The count includes results in any state, so it does not depend on how far the worker has
        // come with verifying the kept documents.
        EXPECT_EQ(count_results(), kept) << "after " << c.name;
    }

    // Stored verbatim and served as data: the JSON text carries the name exactly.
    const json list = get_json("/kestrun/api/v1/results?state=any");
    // The three are the repeated Content-Length, the SQL name and the HTML name. The newest comes
    // first, so the HTML name is at index 0 and the SQL name at index 1.
    ASSERT_EQ(list["results"].size(), 3u);
    EXPECT_EQ(list["results"][0]["cpu"],
              "<script>alert(\"x\")</script><img src=x onerror=alert(1)>");
    EXPECT_EQ(list["results"][1]["cpu"], "G4'); DELETE FROM results; --");
}

// Six posts under a limit of three: the first is stored (201), the next two are replays (200) and
// the last three get 429. Replays therefore use up the allowance as new documents do.
TEST_P(service_test, limits_submissions_per_client_address)
{
    service_config c = settings();
    c.submissions_per_minute = 3;
    c.workers = 0;
    start(c);
    int accepted = 0, limited = 0;
    for (int i = 0; i < 6; ++i) {
        // The same document replayed: accepted (kept once) until the limit answers.
        const http_answer a = http_post(port, submissions, made_up_document("PowerPC G4", 7000));
        accepted += a.status == 201 || a.status == 200;
        if (a.status == 429) {
            ++limited;
            EXPECT_NE(a.headers.find("Retry-After: "), std::string::npos);
        }
    }
    EXPECT_EQ(accepted, 3);
    EXPECT_EQ(limited, 3);
}

// Behind a trusted proxy the client is the last address its X-Forwarded-For names (an IPv6
// client counts by its /64); the proxy itself is not rate limited as one client.
TEST_P(service_test, limits_each_client_behind_a_trusted_proxy)
{
    service_config c = settings();
    // With one submission a minute, a second post answered 429 shows that the service counted both
    // as the same client, and a 201 that it took them for different ones.
    c.submissions_per_minute = 1;
    c.workers = 0;
    c.trusted_proxy = "127.0.0.1";
    start(c);
    auto post_from = [&](const char *forwarded, int serial) {
        // The serial gives each post its own document. A repeated one would be answered 200 as a
        // replay, and the expected 201 would not appear.
        const std::string body = made_up_document("PowerPC G4", 9000 + serial);
        return http_exchange(port, "POST " + submissions +
                                       " HTTP/1.1\r\nHost: x\r\n"
                                       "X-Forwarded-For: " +
                                       forwarded +
                                       "\r\nContent-Length: " + std::to_string(body.size()) +
                                       "\r\nConnection: close\r\n\r\n" + body)
            .status;
    };
    EXPECT_EQ(post_from("198.51.100.7", 1), 201);
    EXPECT_EQ(post_from("10.0.0.1, 198.51.100.7", 2), 429); // a forged first entry changes nothing
    EXPECT_EQ(post_from("198.51.100.8", 3), 201);
    // The first four groups make up the /64. This address and the next share 2001:db8:1:2 and
    // count as one client, so the second is limited; 2001:db8:1:3 is another client.
    EXPECT_EQ(post_from("2001:db8:1:2::1", 4), 201);
    EXPECT_EQ(post_from("2001:db8:1:2:ffff::9", 5), 429);
    EXPECT_EQ(post_from("2001:db8:1:3::1", 6), 201);
}

// A block made by the operator's command while the service runs: the blocked client's
// submissions and reports are answered 403 with the reason within the list's refresh, its pages
// still served; the client is named as the rate limit names it, behind the trusted proxy too.
TEST_P(service_test, refuses_blocked_clients_and_serves_them_pages)
{
    service_config c = settings();
    c.workers = 0;
    c.trusted_proxy = "127.0.0.1";
    start(c);
    // Sends a request as the given client, with a two-byte body that matches its Content-Length.
    // The head is the method and path only, so that submissions and reports can share this helper.
    const auto from = [&](const char *forwarded, const std::string &head) {
        // "{}" is answered 422 once past the block and the limits: no run is kept.
        return http_exchange(port, head + " HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + forwarded +
                                       "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    };
    const auto submit = [&](const char *forwarded) {
        return from(forwarded, "POST " + submissions);
    };
    EXPECT_EQ(submit("203.0.113.9").status, 422); // the list is read, and empty

    // A second store on the same database, opened beside the running service, plays the part of
    // the operator's command. The service learns of its changes only by reading the list again.
    result_store command(db->location);
    const std::int64_t now = now_milliseconds();
    // The two numbers are when the block was made and when it ends. An end of 0 leaves the block
    // standing until it is lifted; the third block below ends after 4000 ms.
    command.block_client({"203.0.113.0/24", now, 0, "a flood of copies"}, "alice");
    command.block_client({"2001:db8:1::/48", now, 0, "spam"}, "alice");
    command.block_client({"198.51.100.7/32", now, now + 4000, "a while"}, "alice");
    // Allows two refresh periods and three seconds more. Running out of time is not reported here:
    // the loop just ends, and the first case of the table then fails with its address.
    const auto give_up = std::chrono::steady_clock::now() + 2 * block_list::refresh_every + 3s;
    while (submit("203.0.113.9").status != 403 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(50ms);

    struct client_case {
        const char *forwarded;
        int status;
    };
    for (const client_case &k : std::vector<client_case>{
             {"203.0.113.9", 403},
             {"10.0.0.1, 203.0.113.250", 403}, // the proxy's entry is the last
             {"203.0.113.9, 10.0.0.1", 422},   // earlier entries are the client's to forge
             {"203.0.114.1", 422},
             {"::ffff:203.0.113.7", 403},
             {"2001:db8:1:5::7", 403},
             {"2001:db8:2::1", 422},
             {"198.51.100.7", 403},
             {"198.51.100.8", 422}}) {
        const http_answer a = submit(k.forwarded);
        EXPECT_EQ(a.status, k.status) << k.forwarded << ": " << a.body;
        if (k.status == 403) {
            EXPECT_NE(a.body.find("refused by the site's operator"), std::string::npos) << a.body;
        }
    }
    const http_answer refused = submit("203.0.113.9");
    // The operator's words for the block are appended after the colon, so whatever is entered as
    // the reason is shown to the refused client.
    EXPECT_EQ(json::parse(refused.body)["reason"],
              "submissions from this address are refused by the site's operator: a flood of "
              "copies");
    // No run has been kept, so result 1 does not exist. The 403 shows that the block is checked
    // before the result is looked up.
    EXPECT_EQ(from("203.0.113.9", "POST /kestrun/r/1/report").status, 403);
    EXPECT_EQ(http_exchange(port, "GET /kestrun/ HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: "
                                  "203.0.113.9\r\nConnection: close\r\n\r\n")
                  .status,
              200);
    // A block ends at its time, and when it is lifted.
    std::this_thread::sleep_for(std::chrono::milliseconds(now + 4100 - now_milliseconds()));
    // The sleep lasts until 100 ms past the block's end, and returns at once if the checks above
    // took longer. The question is asked once, without polling, so the end has to take effect by
    // itself.
    EXPECT_EQ(submit("198.51.100.7").status, 422);
    ASSERT_TRUE(command.unblock_client("203.0.113.0/24", "", "alice"));
    // Lifting a block reaches the service through the list's refresh, as making one does, and so
    // gets a fresh deadline of the same length.
    const auto lifted = std::chrono::steady_clock::now() + 2 * block_list::refresh_every + 3s;
    while (submit("203.0.113.9").status != 422 && std::chrono::steady_clock::now() < lifted)
        std::this_thread::sleep_for(50ms);
    // Asked again after the loop, because the loop also ends when its time runs out.
    EXPECT_EQ(submit("203.0.113.9").status, 422);
}

// The whole queue is bounded in reference CPU-seconds: beyond it a submission is answered 503
// with Retry-After and not kept, from a client with nothing waiting of its own too.
TEST_P(service_test, bounds_the_work_of_the_whole_queue)
{
    // Works out a document's cost with the service's own reading and cost functions, so that the
    // limit below follows any change in how work is priced instead of relying on a fixed number.
    auto cost = [](const std::string &document) {
        submission s{};
        EXPECT_EQ(read_submission(document, &s).status, 0);
        return verification_cost(s);
    };
    std::string documents[4];
    for (int i = 0; i < 4; ++i)
        documents[i] = made_up_document("PowerPC G4", 1 + static_cast<std::uint64_t>(i));
    service_config c = settings();
    c.workers = 0;
    c.trusted_proxy = "127.0.0.1";
    // If each document costs c, the limit is 2.5c: two take 2c and fit, and a third would bring
    // the queue to 3c. The half leaves room for small differences between the costs. With no
    // workers nothing leaves the queue while the test runs.
    c.queue_limit = cost(documents[0]) + cost(documents[1]) * 1.5; // room for two
    start(c);
    auto post_from = [&](const char *client, const std::string &body) {
        return http_exchange(port, "POST " + submissions +
                                       " HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + client +
                                       "\r\nContent-Length: " + std::to_string(body.size()) +
                                       "\r\nConnection: close\r\n\r\n" + body);
    };
    EXPECT_EQ(post_from("198.51.100.1", documents[0]).status, 201);
    EXPECT_EQ(post_from("198.51.100.2", documents[1]).status, 201);
    for (int i = 2; i < 4; ++i) {
        // This client has nothing queued, so the refusal can only come from the bound on the whole
        // queue. The second pass shows that the first refusal did not take up or free any room.
        const http_answer full = post_from("198.51.100.3", documents[i]);
        EXPECT_EQ(full.status, 503) << full.body;
        EXPECT_NE(full.headers.find("Retry-After: "), std::string::npos);
        EXPECT_NE(full.body.find("CPU-seconds"), std::string::npos) << full.body;
    }
    EXPECT_EQ(count_results(), 2);
    const json health = get_json("/kestrun/api/v1/health");
    EXPECT_EQ(health["queued"], 2);
    // The sum is compared with a small tolerance because it has passed through floating-point
    // addition and JSON text.
    EXPECT_NEAR(health["queued_seconds"].get<double>(), cost(documents[0]) + cost(documents[1]),
                1e-6);
}

// Sends a request one byte at a time, about two a second, so the gaps stay well under the
// fixture's io_timeout of 2 s. What has to end the connection is the request_timeout of 5 s on the
// request as a whole.
TEST_P(service_test, cuts_off_a_slow_client_while_serving_others)
{
    start();
    const int slow = connect_loopback(port);
    ASSERT_GE(slow, 0);
    // The blank line that ends the headers is left out, so the request stays incomplete. Its 52
    // bytes at half a second each last about 26 s, longer than the loop runs.
    const std::string request = "POST " + submissions + " HTTP/1.1\r\nHost: x\r\n";
    const auto begun = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - begun < 20s) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; the SIGPIPE sent
        // otherwise would end the whole test process.
        if (sent < request.size() && ::send(slow, request.data() + sent++, 1, MSG_NOSIGNAL) != 1)
            closed = true;
        // Others are served meanwhile.
        EXPECT_EQ(http_get(port, "/kestrun/api/v1/health").status, 200);
        pollfd p{slow, POLLIN, 0};
        // The wait of up to 500 ms also sets the pace of the sending. It returns early once the
        // service has answered or closed.
        if (::poll(&p, 1, 500) > 0) {
            char byte;
            // Zero is the end of the stream and a negative value an error such as a reset; both
            // count as closed. A byte of an answer does not, and the loop reads on. The last
            // operand keeps a failed send from being forgotten.
            closed = ::recv(slow, &byte, 1, 0) <= 0 || closed;
        }
    }
    ::close(slow);
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_TRUE(closed);
    // The lower bound shows that the 2 s limit on a single wait did not end the connection, and
    // the upper one that the 5 s limit did so with room for a busy machine.
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 12s);
}

// The queries cover unknown names and values, limits outside 1 to 1000, a repeated parameter and
// combinations that do not go together: sort=best without a row, with state=any, or with a bare
// number as the place to continue after.
TEST_P(service_test, answers_bad_list_queries_with_a_reason)
{
    start();
    for (const char *query :
         {"?color=red", "?limit=0", "?limit=1001", "?limit=ten", "?state=lost", "?row=frobnicate",
          "?sort=best", "?row=primes&sort=best&state=any", "?sort=sideways", "?after=x",
          "?row=primes&sort=best&after=12", "?tests=fast", "?limit=1&limit=2"}) {
        const http_answer a = http_get(port, std::string("/kestrun/api/v1/results") + query);
        EXPECT_EQ(a.status, 400) << query;
        EXPECT_NE(json::parse(a.body)["reason"].get<std::string>(), "") << query;
    }
    EXPECT_EQ(http_get(port, "/kestrun/api/v1/results/99").status, 404);
    // The number is beyond the range of a 64-bit integer. It must read as a result that does not
    // exist, not as a failure inside the service.
    EXPECT_EQ(http_get(port, "/kestrun/api/v1/results/999999999999999999999").status, 404);
}

} // namespace

namespace {

// A loopback listener on a free port that accepts one connection and closes its end first, so
// that the port is left with a connection in TIME_WAIT, as an earlier server leaves it.
int port_left_in_time_wait()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    // The port stays zero from the initialisation, so bind picks a free one. getsockname then
    // writes it into the same structure, which the connect below and the returned value both use.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&a), length) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
        ::close(listener);
        return 0;
    }
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection from the listener's backlog before accept is called, so
    // one thread can connect first and accept afterwards without blocking itself.
    const bool connected = ::connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    const int served = connected ? ::accept(listener, nullptr, nullptr) : -1;
    if (served >= 0)
        ::close(served); // the server's side closes first and waits in TIME_WAIT
    char byte;
    // Waits for the server side's close before the client closes. TIME_WAIT falls to the side that
    // closes first, so without this wait it could end up on the client's port instead.
    if (connected)
        (void)::recv(client, &byte, 1, 0); // end of stream: the close has arrived
    ::close(client);
    ::close(listener);
    // Zero reports a failure, which the caller has to check: as a listen_port it would ask for any
    // free port and the test would prove nothing.
    return served >= 0 ? ntohs(a.sin_port) : 0;
}

// What the operator writes to block, as stored, and the clients it holds (as client_address
// names them: an IPv6 client by its /64).
TEST(client_networks, read_as_written_and_hold_their_clients)
{
    struct network_case {
        const char *written;
        const char *stored; // "" when refused
        std::vector<const char *> held, not_held;
    };
    for (const network_case &k : std::vector<network_case>{
             {"192.0.2.7", "192.0.2.7/32", {"192.0.2.7"}, {"192.0.2.8", "2001:db8::/64"}},
             {"192.0.2.0/24", "192.0.2.0/24", {"192.0.2.0", "192.0.2.255"}, {"192.0.3.0"}},
             {"10.0.0.0/8", "10.0.0.0/8", {"10.255.0.1"}, {"11.0.0.1"}},
             {"0.0.0.0/0", "0.0.0.0/0", {"1.2.3.4"}, {"2001:db8::/64"}},
             {"::ffff:192.0.2.7", "192.0.2.7/32", {"192.0.2.7"}, {}},
             {"2001:db8:1:2::9", "2001:db8:1:2::/64", {"2001:db8:1:2::/64"}, {"2001:db8:1:3::/64"}},
             {"2001:db8::/32", "2001:db8::/32", {"2001:db8:ffff:1::/64"}, {"2001:db9::/64"}},
             {"2001:db8:0:8000::/49",
              "2001:db8:0:8000::/49",
              {"2001:db8:0:8001::/64"},
              {"2001:db8:0:7fff::/64"}},
             {"192.0.2.1/24", "", {}, {}},  // host bits set
             {"2001:db8::/65", "", {}, {}}, // finer than a client
             {"192.0.2.0/33", "", {}, {}},
             {"192.0.2.0/", "", {}, {}},
             {"192.0.2.0/-1", "", {}, {}},
             {"192.0.2", "", {}, {}},
             {"example.org", "", {}, {}},
             {"", "", {}, {}}}) {
        client_network n;
        std::string reason;
        const bool read = parse_network(k.written, &n, &reason);
        // A refused text yields an empty string, which matches the table's empty stored form, so
        // one comparison covers both outcomes.
        EXPECT_EQ(read ? network_text(n) : "", k.stored) << k.written << ": " << reason;
        if (!read) {
            EXPECT_NE(reason, "") << k.written;
            // The network is only meaningful after a successful read, so a refused case must not
            // go on to the membership checks.
            continue;
        }
        for (const char *client : k.held)
            EXPECT_TRUE(network_holds(n, client)) << k.written << " " << client;
        for (const char *client : k.not_held)
            EXPECT_FALSE(network_holds(n, client)) << k.written << " " << client;
    }
}

// Texts from documents and visitors printed by the operator's command cannot drive the terminal.
TEST(operator_words, texts_reach_the_terminal_escaped)
{
    struct text_case {
        const char *in, *out;
    };
    // Printable text passes through, including the accented letter. Escaped are the control
    // characters, the direction override U+202E and U+009B, which some terminals take as the start
    // of a command. A byte that is not valid UTF-8 is shown as \xff, and a backslash is doubled so
    // that typed text cannot pass for an escape. The literal before "b" is split because b would
    // otherwise be read as another hexadecimal digit.
    for (const text_case &k : std::vector<text_case>{{"PowerPC G4 7447A", "PowerPC G4 7447A"},
                                                     {"caf\xc3\xa9", "caf\xc3\xa9"},
                                                     {"\x1b[31mred", "\\u{1b}[31mred"},
                                                     {"two\nlines\r", "two\\u{a}lines\\u{d}"},
                                                     {"a\xe2\x80\xae"
                                                      "b",
                                                      "a\\u{202e}b"},
                                                     {"\xc2\x9b", "\\u{9b}"},
                                                     {"bad\xff", "bad\\xff"},
                                                     {"back\\slash", "back\\\\slash"}})
        EXPECT_EQ(terminal_text(k.in), k.out) << k.in;
}

TEST(service_listening, restarts_on_a_port_in_time_wait_and_refuses_a_port_in_use)
{
    const auto db = make_scratch_database("sqlite");
    service_config c;
    c.database = db->location;
    // The port still has a connection in TIME_WAIT, which makes a plain bind fail on Linux. The
    // service must start there all the same, as it would after a quick restart.
    c.listen_port = port_left_in_time_wait();
    ASSERT_NE(c.listen_port, 0);
    c.workers = 1;
    c.quiet = true;
    std::string error;
    const service_handle first = start_service(c, &error);
    ASSERT_TRUE(first) << error;
    // No public URL with a path is configured here, so the route is asked for at the root and
    // without the /kestrun prefix of the fixture.
    EXPECT_EQ(http_get(c.listen_port, "/api/v1/health").status, 200);

    // The second service gets its own database, so that the port, which the first one still holds,
    // is the only thing they can conflict over.
    const auto other_db = make_scratch_database("sqlite");
    c.database = other_db->location;
    EXPECT_FALSE(start_service(c, &error));
    EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;
}

} // namespace
