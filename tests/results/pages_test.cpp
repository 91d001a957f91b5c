/*
 * Drives the results service over HTTP and compares what its HTML pages, their JSON twins and the
 * CSV exports say about the same runs. The tests build sample documents, post them, wait for the
 * verdict where they need one, then search the returned markup by string or regular expression and
 * set it against the API's numbers. Speeds are chosen so that medians, ratios and ranks can be
 * worked out by hand. A test must start the service before it submits anything, and headline
 * figures need a verified run stored first and a restart that names it as the reference. The same
 * tests run against both database engines.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "results/view/paths.h"

#include "results/storage/store.h"

#include "documents.h"
#include "http_client.h"
#include "sample_runs.h"
#include "service_fixture.h"

namespace {

using json = nlohmann::json;

// Adds to the service fixture the steps these tests repeat: submitting a run at a chosen speed,
// waiting until it counts in the summaries, and reading or posting the claim form. The engine name
// is the test parameter. The helpers that return a value use EXPECT and not ASSERT, because a
// fatal assertion can only leave a void function; after a failure they go on and return 0 or an
// empty string.
class pages : public service_fixture {
  protected:
    // A true run of this processor whose times are divided by `speed` (the checksums depend on
    // the iterations only, so the run still verifies, with every figure `speed` times better).
    std::int64_t submit_run(const std::string &cpu, const std::string &model, double speed = 1.0,
                            const std::string &os = "Debian GNU/Linux 12")
    {
        // The counter makes the number differ for every run of a test, 80001, 80002 and so on, so
        // that two runs with the same processor and speed are still different documents. The claim
        // helper counts from 90000 with the same counter, and the forged run uses 70000, so the
        // ranges do not meet.
        json d = json::parse(sample_document(80000 + ++submitted_, cpu.c_str()));
        d["model"] = model;
        d["operating_system"] = os;
        for (const char *set : {"raw_tests", "real_tests"})
            for (json &row : d["score_details"][set])
                for (const char *mode : {"multicore", "singlecore"}) {
                    json &m = row[mode];
                    // Time, rate and displayed figure have to move together, or the document would
                    // contradict itself. With speed 2, a row of 10 seconds becomes 5 and its rate
                    // doubles.
                    m["seconds"] = m["seconds"].get<double>() / speed;
                    m["rate"] = m["rate"].get<double>() * speed;
                    const double shown = m["display_metric"].get<double>();
                    // Memory latency is shown as a time, where smaller is better, so it is divided
                    // while the other figures are multiplied: at speed 2 a latency of 100 becomes
                    // 50, and a throughput of 100 becomes 200.
                    m["display_metric"] =
                        row["id"] == "memory_latency" ? shown / speed : shown * speed;
                }
        const http_answer a = http_post(port, submissions, d.dump());
        EXPECT_EQ(a.status, 201) << a.body;
        // Returns 0 when the post was refused. The expectation above has then already failed with
        // the answer's body, and the caller's later checks fail on an id that was never given.
        return a.status == 201 ? id_of(json::parse(a.body)) : 0;
    }

    std::int64_t verified_run(const std::string &cpu, const std::string &model, double speed = 1.0,
                              const std::string &os = "Debian GNU/Linux 12")
    {
        const std::int64_t id = submit_run(cpu, model, speed, os);
        // Anything but a verified verdict fails here, since medians, rankings and percentiles in
        // the tests count on the run being accepted.
        EXPECT_EQ(verdict_of(id)["state"], "verified");
        // The summaries are brought up to date after the verdict.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls every 20 ms until nothing is queued. Without this wait a page read straight after
        // the verdict could still show the medians from before this run. Reaching the 60 second
        // limit does not fail here; it ends the loop, and the caller's own checks then show the
        // stale figures.
        while (get_json("/kestrun/api/v1/health")["queued"] != 0 &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return id;
    }

    // The claim code of a fresh run.
    std::string claim_code_of_new_run(std::int64_t *id)
    {
        // Goes through the plain sample document, without a processor, model or speed of the
        // test's choosing, and does not wait for a verdict: a claim is open as soon as the run is
        // stored.
        const http_answer a = http_post(port, submissions, sample_document(90000 + ++submitted_));
        EXPECT_EQ(a.status, 201);
        const json answer = json::parse(a.body);
        *id = id_of(answer);
        // The code is the last segment of the claim link: everything after its last slash. The
        // link itself names the public host, so the tests take the code and build the local path
        // from it.
        const std::string url = answer["claim_url"];
        return url.substr(url.rfind('/') + 1);
    }

    // Fetches a path below the service's prefix and expects the given status. It serves for the
    // JSON and CSV paths as well as for pages. A failure prints the target and at most the first
    // 2000 characters of the body, enough to recognise an error page without flooding the log.
    http_answer page(const std::string &target, int status = 200)
    {
        const http_answer a = http_get(port, "/kestrun" + target);
        EXPECT_EQ(a.status, status) << target << "\n" << a.body.substr(0, 2000);
        return a;
    }

    // Posts the form as a browser would, with the request written out by hand. The form must
    // arrive already percent-encoded, and Content-Length is its size in bytes in that encoded
    // state. The status is left to the caller, since most uses expect a refusal.
    http_answer post_claim(const std::string &code, const std::string &form)
    {
        return http_exchange(port, "POST /kestrun/claim/" + code +
                                       " HTTP/1.1\r\nHost: results.test\r\nContent-Type: "
                                       "application/x-www-form-urlencoded\r\nContent-Length: " +
                                       std::to_string(form.size()) +
                                       "\r\nConnection: close\r\n\r\n" + form);
    }

    std::string token_of_form(const std::string &code)
    {
        // The page is kept in a variable because a match holds iterators into the searched text,
        // which must outlive it.
        const std::string html = page("/claim/" + code).body;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(html, m, std::regex("name=\"token\" value=\"([^\"]+)\"")));
        // Without a token the expectation above has failed already; the empty string lets the
        // caller carry on or assert on it.
        return m.empty() ? "" : m[1].str();
    }

  private:
    // Raised before each use, so the first run gets 1. Each test has a fixture object of its own,
    // and the count starts again with it.
    int submitted_ = 0;
};

// Every test of the suite runs once per engine. The lambda puts the engine's name into the test
// name in place of an index, so a failure says which database it came from.
INSTANTIATE_TEST_SUITE_P(engines, pages, ::testing::Values("sqlite", "postgres"),
                         [](const auto &info) { return std::string(info.param); });

// Counts occurrences, overlapping ones included, because the search resumes one character after
// the last hit: "aa" is found twice in "aaa". The markers counted in these tests cannot overlap
// themselves, so there the result is the plain number of elements.
std::size_t count(const std::string &text, const std::string &needle)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The text of the element with this id, up to its first tag.
std::string text_of(const std::string &html, const std::string &id)
{
    // Both quotes are part of the search, so asking for "cpu" does not stop at an id that merely
    // begins with it. The text comes back as it stands in the markup, entities not decoded. The
    // "<missing>" answer cannot be mistaken for content, since real text ends before the first
    // "<".
    const std::size_t at = html.find("id=\"" + id + "\"");
    if (at == std::string::npos)
        return "<missing>";
    const std::size_t start = html.find('>', at) + 1;
    return html.substr(start, html.find('<', start) - start);
}

// Finds a header by name at the start of a line and returns its value up to the carriage return.
// The name goes into the regular expression as it is and is matched with its case. If a header is
// sent twice the first one is returned, which is why the page check counts Cache-Control
// separately.
std::string header(const http_answer &a, const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(a.headers, m, std::regex("(^|\r\n)" + name + ": ([^\r]*)")))
        return "<missing>";
    return m[2].str();
}

// A gzip member unpacked; "" when it is not one.
std::string gunzipped(const std::string &data)
{
    // 15 is the largest window and the added 16 tells zlib to accept the gzip wrapper alone, so a
    // body in zlib or raw deflate form fails instead of passing for gzip.
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        return "";
    // The whole body is unpacked in one call, so the buffer has to hold all of it: 1000 compressed
    // bytes get room for 65024. A page that compressed better than about 64 to 1 could run out of
    // room and would come back as "".
    std::string out(data.size() * 64 + 1024, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    // Only the end-of-stream code counts: it means that the data was complete and that the
    // checksum and length in the gzip trailer matched. Truncated or damaged data gives "".
    return rc == Z_STREAM_END ? out : "";
}

// Writes a figure the way the tables print it, with one decimal: 1234.56 becomes "1234.6". Tests
// compare this text with the cell, not the number, so a change of rounding on the page shows up.
std::string shown(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// Percent-encodes every byte that is not a letter or a digit, more than a URL strictly needs, so
// one function serves for path segments, query values and form fields. "740/750" becomes
// "740%2F750". The bytes are taken as unsigned: isalnum has no defined result for negative values,
// and a sign-extended byte would not fit the two hex digits.
std::string url_encoded(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return out;
}

// The headers every page carries.
void expect_page_headers(const http_answer &a, const std::string &what)
{
    EXPECT_EQ(header(a, "Content-Type"), "text/html; charset=utf-8") << what;
    // With no script-src directive, scripts fall back to default-src, which is 'none', so the
    // browser runs none at all. A script-src added later would open an exception, hence the check
    // that it is absent.
    const std::string csp = header(a, "Content-Security-Policy");
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << what << ": " << csp;
    EXPECT_EQ(csp.find("script-src"), std::string::npos) << what << ": " << csp;
    EXPECT_EQ(header(a, "X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(header(a, "Referrer-Policy"), "same-origin") << what;
    // Exactly one, whatever its value: the value differs from page to page, and a page that set
    // its own on top of a default would send two that contradict each other.
    EXPECT_EQ(count(a.headers, "Cache-Control:"), 1u) << what << a.headers;
    // The markup has to fit the policy. Scripts would not run, and all styling is expected from
    // the linked stylesheet, not from inline attributes or blocks.
    EXPECT_EQ(a.body.find("<script"), std::string::npos) << what;
    EXPECT_EQ(a.body.find("style=\""), std::string::npos) << what;
    EXPECT_EQ(a.body.find("<style"), std::string::npos) << what;
}

// Takes one processor through five runs and checks the fastest run's page against its JSON twin,
// then revalidation and compression of that page, and last the cases with less to show: a rejected
// run, an unknown one and a processor with a single run. The parts share the stored runs, so a run
// added near the top changes the percentages and medians below it.
TEST_P(pages, run_page_shows_the_machine_state_and_every_figure_as_printed)
{
    // The first run stored is the reference of the headline figures: a service starts with a
    // verified run as its reference, or not at all.
    start();
    const std::int64_t slow =
        verified_run("PowerPC G4 7447A, altivec supported", "PowerBook5,8 1.5 GHz");
    // From here on every headline is relative to this speed 1 run, which is what makes the
    // expected headline of the fastest run exactly its speed, 1.5.
    restart_with_reference(slow);
    // The runs arrive as 1, 1.2, 0.8, 1.1 and 1.5. The middle one by arrival is 0.8 and the median
    // by value is 1.1, so the median check further down would notice a missing sort.
    for (double speed : {1.2, 0.8, 1.1})
        verified_run("PowerPC G4 7447A, altivec supported", "PowerBook5,8 1.5 GHz", speed);
    const std::int64_t fast =
        verified_run("PowerPC G4 7447A, altivec supported", "PowerBook5,8 1.5 GHz", 1.5);
    const http_answer a = page("/r/" + std::to_string(fast));
    expect_page_headers(a, "run page");
    // Browsers have to revalidate each time, while a shared cache may answer for 60 seconds, so a
    // run's standing can lag behind by at most a minute there.
    EXPECT_EQ(header(a, "Cache-Control"), "public, max-age=0, s-maxage=60");
    const std::string &html = a.body;
    // The processor is shown as submitted, while the heading below turns the model identifier into
    // the machine's common name. Both readings of the machine have to be on the page.
    EXPECT_EQ(text_of(html, "cpu"), "PowerPC G4 7447A, altivec supported");
    EXPECT_NE(html.find("<h1>Run " + std::to_string(fast) +
                        ": <bdi>PowerBook G4 (15-inch Double-Layer SD)</bdi></h1>"),
              std::string::npos);
    EXPECT_NE(html.find("class=\"state state-verified\">Verified: the work of every row was "
                        "recomputed and matches; speed and machine description are as the "
                        "machine reported them."),
              std::string::npos);
    // The sample run skipped the background check.
    EXPECT_NE(html.find("<th>Checked</th><td>not checked</td>"), std::string::npos);
    // Nobody has claimed this run, so the element for a display name must be left out, not left
    // empty.
    EXPECT_EQ(html.find("id=\"display-name\""), std::string::npos);
    EXPECT_NE(html.find("href=\"/kestrun/static/style.css\""), std::string::npos);
    EXPECT_NE(html.find("href=\"/kestrun/favicon.ico\""), std::string::npos);

    // Each of the 44 rows shows the figure as the program prints it, in catalogue order.
    const json figures = get_json("/kestrun/api/v1/results/" + std::to_string(fast))["figures"];
    const std::regex row("<tr class=\"figure\" data-suite=\"(raw|real)\" data-threads=\"(all|one)\""
                         " data-test=\"(\\w+)\"><th>[^<]*</th><td class=\"value\">([^<]*)</td>"
                         "<td class=\"unit\">([^<]*)</td>");
    // Groups 1 to 3 of the pattern are suite, thread mode and test, and they index the JSON as
    // suite, test, mode; groups 4 and 5 are the printed value and unit. 44 rows are 2 suites times
    // 2 thread modes times 11 tests.
    int rows = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), row);
         it != std::sregex_iterator(); ++it, ++rows) {
        const json &f = figures[(*it)[1].str()][(*it)[3].str()];
        const double value = f[(*it)[2].str()];
        EXPECT_EQ((*it)[4].str(), shown(value)) << (*it)[0].str();
        EXPECT_EQ((*it)[5].str(), f["unit"].get<std::string>());
    }
    // Two counts for one table: this one counts rows that fit the full pattern, the next counts
    // bare row markers. A row whose cells changed shape would drop out of the loop unnoticed, and
    // only the pair of counts shows that.
    EXPECT_EQ(rows, 44);
    EXPECT_EQ(count(html, "<tr class=\"figure\""), 44u);
    // Five runs of the processor: the fastest beats four of them on every row, and stands
    // against their median (speed 1.1 of 0.8, 1, 1.1, 1.2 and 1.5).
    EXPECT_EQ(count(html, "faster than 80% of runs"), 44u);
    EXPECT_EQ(count(html, "class=\"median-tick\""), 44u);
    const json standing = get_json("/kestrun/api/v1/results/" + std::to_string(fast))["standing"];
    EXPECT_EQ(standing["processor_runs"], 5);
    // The JSON twin carries the headline against the reference run, as the page does.
    EXPECT_EQ(standing["reference_run"], slow);
    EXPECT_NEAR(standing["headline"]["raw"]["all"].get<double>(), 1.5, 1e-6);
    // The share is taken over all five runs, this one included: it beats 4 of 5, so 0.8, and the
    // page says 80%. Over the other runs alone it would be 1.
    const json &primes = standing["figures"]["raw"]["primes"]["all"];
    EXPECT_DOUBLE_EQ(primes["share_beaten"].get<double>(), 0.8);
    // Equal to a millionth: every run's times differ a little, so that none is a copy.
    EXPECT_NEAR(primes["processor_median"].get<double>() /
                    figures["raw"]["primes"]["all"].get<double>(),
                1.1 / 1.5, 1e-6);
    // Every figure 1.5 times the reference's: so is the headline, in every suite and mode.
    const std::regex index(
        "<td class=\"index\" data-suite=\"(raw|real)\" data-threads=\"(all|one)\" "
        "data-index=\"([^\"]+)\">\xc3\x97"
        "1.5</td>");
    // The cell prints the factor rounded, and its data-index attribute carries the fuller number,
    // which is what the loop compares. Four cells: two suites in two thread modes.
    int indexes = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), index);
         it != std::sregex_iterator(); ++it, ++indexes)
        EXPECT_NEAR(std::stod((*it)[3].str()), 1.5, 1e-6) << (*it)[0].str();
    EXPECT_EQ(indexes, 4);
    EXPECT_NE(html.find("reference run, <a href=\"/kestrun/r/" + std::to_string(slow) + "\">"),
              std::string::npos);
    EXPECT_EQ(standing["description"]["machine_name"], "PowerBook G4 (15-inch Double-Layer SD)");
    EXPECT_EQ(standing["description"]["part"], "7447A");
    EXPECT_EQ(standing["description"]["background_checked"], false);
    // The run being read comes first in the link and the reference second, and the order matters,
    // because the compare page sets every later run against the first.
    EXPECT_NE(html.find("href=\"/kestrun/compare?ids=" + std::to_string(fast) + "," +
                        std::to_string(slow) + "\""),
              std::string::npos);

    // Unchanged pages are not sent again.
    const http_answer again =
        http_exchange(port, "GET /kestrun/r/" + std::to_string(fast) +
                                " HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + header(a, "ETag") +
                                "\r\nConnection: close\r\n\r\n");
    // header() returns the tag with its quotes, the form that If-None-Match takes, so it can be
    // sent back unchanged. The answer must be 304 although a page is put together from figures
    // that other runs can change: nothing has changed since.
    EXPECT_EQ(again.status, 304);

    // Compressed for a client that accepts gzip, whatever else it names, and revalidated the
    // same way; never Brotli (the library's own, at its slowest), nor gzip refused.
    const std::string target = "/kestrun/r/" + std::to_string(fast);
    // Requests the same page with extra header lines. Each line passed in must end with its own
    // CRLF, since Connection follows directly.
    auto fetched = [&](const std::string &headers) {
        return http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers +
                                       "Connection: close\r\n\r\n");
    };
    const http_answer gzipped = fetched("Accept-Encoding: gzip, deflate, br\r\n");
    EXPECT_EQ(header(gzipped, "Content-Encoding"), "gzip");
    EXPECT_EQ(header(gzipped, "Vary"), "Accept-Encoding");
    // Both forms carry the same tag, so a client can revalidate with whichever it holds.
    EXPECT_EQ(header(gzipped, "ETag"), header(a, "ETag"));
    // The length has to be that of the compressed bytes actually sent; with the length of the
    // plain page the client would wait for bytes that never come.
    EXPECT_EQ(std::stoul(header(gzipped, "Content-Length")), gzipped.body.size());
    // Compression must gain at least a factor of four: a page of 40000 bytes has to come out below
    // 10000. The next line makes sure that nothing was lost on the way.
    EXPECT_LT(gzipped.body.size() * 4, html.size());
    EXPECT_EQ(gunzipped(gzipped.body), html);
    // The uncompressed answer needs Vary as well. Shared caches may store this page, and one that
    // stored it without Vary could hand one client's encoding to a client that cannot read it.
    EXPECT_EQ(header(a, "Vary"), "Accept-Encoding");
    EXPECT_EQ(fetched("Accept-Encoding: gzip\r\nIf-None-Match: \"x\", " + header(gzipped, "ETag") +
                      "\r\n")
                  .status,
              304);
    // Three ways of not accepting gzip: not naming it, naming it with quality 0, which is a
    // refusal, and asking for the plain form. Each must get the same bytes as the first request
    // and no Content-Encoding.
    for (const char *refused : {"br", "gzip;q=0, br", "identity"}) {
        const http_answer plain = fetched("Accept-Encoding: " + std::string(refused) + "\r\n");
        EXPECT_EQ(header(plain, "Content-Encoding"), "<missing>") << refused;
        EXPECT_EQ(plain.body, html) << refused;
    }
    const http_answer api = http_exchange(
        port, "GET /kestrun" + result_api_path(fast) +
                  " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(header(api, "Content-Encoding"), "gzip");
    EXPECT_NO_THROW(json::parse(gunzipped(api.body)));

    // A forged run is rejected naming its row; an unknown run has a page saying so.
    json forged = json::parse(sample_document(70000));
    // One altered checksum in the third raw row is enough to reject the run. The document's
    // "multicore" appears as "all" in the message, the same word as in the API and the page
    // attributes.
    forged["score_details"]["raw_tests"][2]["multicore"]["checksum"] = "12345";
    const std::int64_t rejected =
        id_of(json::parse(http_post(port, submissions, forged.dump()).body));
    // The result is not looked at. The call stands before the page is read so that the verdict is
    // in by then; a page read earlier could still say pending.
    verdict_of(rejected);
    const std::string rejected_page = page("/r/" + std::to_string(rejected)).body;
    EXPECT_NE(rejected_page.find("class=\"state state-rejected\">Rejected: "
                                 "raw.floating_point.all"),
              std::string::npos);
    // A rejected run is not measured against others: no bar and no percentile, even though its
    // figures were submitted like any other's.
    EXPECT_EQ(rejected_page.find("class=\"run-bar\""), std::string::npos);
    EXPECT_EQ(rejected_page.find("faster than"), std::string::npos);
    EXPECT_EQ(count(page("/r/999999", 404).body, "There is no run 999999."), 1u);

    // A processor of a family of its own so far is still offered runs to compare with; alone
    // for its processor, it has no median and no percentile.
    const std::int64_t lone = verified_run("Intel(R) Xeon(R) Processor", "Some PC");
    const std::string lone_page = page("/r/" + std::to_string(lone)).body;
    // The check stops at the comma after this run's own id: it asks that some other run is
    // offered, not which one.
    EXPECT_NE(lone_page.find("href=\"/kestrun/compare?ids=" + std::to_string(lone) + ","),
              std::string::npos);
    EXPECT_NE(lone_page.find("Only run of this processor so far"), std::string::npos);
    EXPECT_EQ(lone_page.find("faster than"), std::string::npos);
    EXPECT_EQ(lone_page.find("class=\"run-bar\""), std::string::npos);
    const json alone = get_json("/kestrun/api/v1/results/" + std::to_string(lone))["standing"];
    EXPECT_EQ(alone["processor_runs"], 1);
    // Null, not 0 or 1: with no second run there is nothing to beat, and a number would read as a
    // real standing.
    EXPECT_TRUE(alone["figures"]["raw"]["primes"]["all"]["share_beaten"].is_null());
    EXPECT_TRUE(alone["figures"]["raw"]["primes"]["all"]["processor_median"].is_null());

    // Static files, under the prefix and at the root where browsers ask for the icon.
    for (const char *path : {"/kestrun/static/style.css", "/kestrun/favicon.ico", "/favicon.ico"}) {
        // Fetched directly and not through page(), which puts the prefix in front of each path and
        // could not reach the icon at the root. 86400 seconds let browsers keep these files for a
        // day.
        const http_answer s = http_get(port, path);
        EXPECT_EQ(s.status, 200) << path;
        EXPECT_NE(header(s, "Cache-Control").find("max-age=86400"), std::string::npos) << path;
    }
}

// With no workers nothing recomputes the run, so it stays pending for as long as the test needs.
// It is sent with submit_run, because verified_run expects a verdict that would not come here.
TEST_P(pages, a_pending_run_is_not_cached)
{
    service_config c = settings();
    c.workers = 0;
    start(c);
    const std::int64_t id = submit_run("PowerPC G4", "PowerMac3,6");
    const http_answer a = page("/r/" + std::to_string(id));
    expect_page_headers(a, "pending run");
    // A pending page changes as soon as the verdict arrives, so a cache must ask again before each
    // reuse, without the 60 seconds that a finished run's page grants to shared caches.
    EXPECT_EQ(header(a, "Cache-Control"), "no-cache");
    EXPECT_NE(a.body.find("class=\"state state-pending\">Pending"), std::string::npos);
    // The figures are shown in full before the verdict; only the state line says that they are
    // unchecked.
    EXPECT_EQ(count(a.body, "<tr class=\"figure\""), 44u);
}

// Builds a small site whose numbers can be done in the head: a G3 at speed 0.5 as the reference
// and three G4 runs at 2, 1 and 1. Relative to the G3 these are 4, 2 and 2, so the G4 median is 2.
// The front page, rankings, filters and model page are checked first, then a run is withdrawn and
// restored. The runs are stored in a fixed order, and later parts name them by id.
TEST_P(pages, home_lists_recent_runs_ranks_processors_and_gathers_each_model)
{
    // The G3, stored first, is the reference of the headline figures.
    start();
    const std::int64_t g3 = verified_run("750GX", "iBook G3 900 MHz", 0.5);
    restart_with_reference(g3);
    const std::int64_t fastest =
        verified_run("PowerPC G4 7447A, altivec supported", "PowerMac10,2 1.42 GHz", 2.0);
    verified_run("PowerPC G4 7447A, altivec supported", "PowerMac10,2 1.25 GHz", 1.0);
    verified_run("PowerPC G4 7447A, altivec supported", "PowerMac10,2 1.25 GHz", 1.0);

    // The page is read once here, and many checks below search this copy. It shows the site with
    // four runs, before the other processor is added and before the withdrawal.
    const http_answer a = page("/");
    expect_page_headers(a, "home");
    const std::string &html = a.body;
    EXPECT_EQ(count(html, "<tr class=\"run\">"), 4u);
    EXPECT_NE(html.find("href=\"/kestrun/r/" + std::to_string(g3) + "\""), std::string::npos);
    for (const char *control :
         {"<form id=\"filter\" method=\"get\"", "<select name=\"row\">", "<select name=\"suite\">",
          "<select name=\"threads\">", "<select name=\"sort\">", "<select name=\"family\">",
          "<input type=\"text\" name=\"q\""})
        EXPECT_NE(html.find(control), std::string::npos) << control;
    // One ranking, by the headline figure: the G4s' median is twice the G3's speed.
    EXPECT_EQ(count(html, "<table class=\"ranking\""), 1u);
    EXPECT_EQ(count(html, "<table class=\"ranking\" data-test=\"headline\">"), 1u);
    EXPECT_EQ(count(html, "<tr class=\"processor\">"), 2u);
    const json front = get_json("/kestrun/api/v1/rankings");
    // Two processors, so two headline entries, fastest first: the G4 with its median of 2 and the
    // G3 with 1, being the reference itself.
    EXPECT_EQ(front["reference_run"], g3);
    ASSERT_EQ(front["headline"].size(), 2u);
    EXPECT_EQ(front["headline"][0]["cpu"], "PowerPC G4 7447A, altivec supported");
    EXPECT_NEAR(front["headline"][0]["median_headline"].get<double>(), 2.0, 1e-6);
    EXPECT_NEAR(front["headline"][1]["median_headline"].get<double>(), 1.0, 1e-6);
    // Recent runs come newest first. Entry 0 is the last G4 stored, speed 1 against 0.5, so a
    // headline of 2; entry 3 is the G3. Its clock of 1250 MHz comes from the "1.25 GHz" at the end
    // of the model text.
    EXPECT_EQ(front["recent"][0]["description"]["machine_name"], "Mac mini G4 (Late 2005)");
    EXPECT_EQ(front["recent"][0]["clock_mhz"], 1250);
    EXPECT_NEAR(front["recent"][0]["headline"].get<double>(), 2.0, 1e-6);
    EXPECT_NEAR(front["recent"][3]["headline"].get<double>(), 1.0, 1e-6);
    // A whole factor is printed as "2", not "2.0". The two escapes are the multiplication sign in
    // UTF-8, and the literal is broken after them because a hex escape takes every hex digit that
    // follows: "\x972" would be read as one escape.
    EXPECT_NE(html.find("<td class=\"median\">\xc3\x97"
                        "2</td><td class=\"first\">"),
              std::string::npos);
    // Or by one test.
    EXPECT_EQ(count(page("/?row=primes").body, "<table class=\"ranking\" data-test=\"primes\">"),
              1u);
    // A filter that matches nothing is answered once.
    const std::string none = page("/?q=nothing-like-it").body;
    // One message for the whole page, not one for each list that came out empty, and no table
    // without rows.
    EXPECT_EQ(count(none, "No verified run matches these filters."), 1u);
    EXPECT_EQ(count(none, "<table"), 0u);

    // Fastest first: the G4 (median of 2, 1, 1 times the base) before the G3; latency too.
    const json ranked = get_json("/kestrun/api/v1/rankings?suite=real&threads=1");
    // One row of each kind. The second entry is the G3 at half the G4's median speed, so its
    // primes rate is 0.5 of the G4's, while its latency, a time, is 2 times as long. The G4 still
    // comes first in both: the order follows speed, not the size of the number.
    for (const char *row : {"primes", "memory_latency"}) {
        const json &list = ranked["rankings"][row];
        ASSERT_EQ(list.size(), 2u) << row;
        EXPECT_EQ(list[0]["cpu"], "PowerPC G4 7447A, altivec supported") << row;
        EXPECT_EQ(list[0]["runs"], 3);
        EXPECT_NEAR(list[1]["median"].get<double>() / list[0]["median"].get<double>(),
                    std::string(row) == "primes" ? 0.5 : 2.0, 1e-6);
    }
    // Worst first turns the order round, so the G3 now leads.
    const json slowest = get_json("/kestrun/api/v1/rankings?sort=worst");
    EXPECT_EQ(slowest["rankings"]["primes"][0]["cpu"], "750GX");
    // The older names of the words still read.
    EXPECT_EQ(get_json("/kestrun/api/v1/rankings?order=worst&threads=1")["rankings"],
              get_json("/kestrun/api/v1/rankings?sort=worst&threads=one")["rankings"]);

    // The filters hide what does not match.
    const json g3_only = get_json("/kestrun/api/v1/rankings?family=G3");
    // Both halves of the answer obey the filter: the rankings, with one entry per processor, and
    // the recent runs, with one per run. Hence 1 and 1 for the G3, but 1 and 3 for the G4 text.
    EXPECT_EQ(g3_only["rankings"]["primes"].size(), 1u);
    EXPECT_EQ(g3_only["recent"].size(), 1u);
    const json by_text = get_json("/kestrun/api/v1/rankings?q=7447");
    EXPECT_EQ(by_text["rankings"]["primes"].size(), 1u);
    EXPECT_EQ(by_text["recent"].size(), 3u);
    // The recent runs match the text in the processor name, as the rankings do.
    EXPECT_EQ(count(page("/?q=50g").body, "<tr class=\"run\">"), 1u);
    // "1.42" occurs only in a model text, not in a processor name, so it must find nothing. The
    // search just above finds "750GX" by "50g", in other words anywhere in the name and without
    // regard to case.
    EXPECT_EQ(count(page("/?q=1.42").body, "<tr class=\"run\">"), 0u);
    // One unknown word for each parameter. They are refused with 400 and not quietly replaced by
    // the default, which would show a ranking other than the one asked for.
    for (const char *bad :
         {"/?suite=both", "/?threads=2", "/?sort=random", "/?family=G9", "/?row=nothing"})
        page(bad, 400);

    // By model: the front page's filter, and the model's own page with its twins.
    EXPECT_NE(html.find("<select name=\"model\">"), std::string::npos);
    // The clock at the end of the model text is no part of the model's identifier: "PowerMac10,2
    // 1.42 GHz" and "PowerMac10,2 1.25 GHz" both lead to the page of PowerMac10,2.
    EXPECT_NE(html.find("<a class=\"model\" href=\"/kestrun/model/PowerMac10,2\"><bdi>Mac mini G4 "
                        "(Late 2005)</bdi></a>"),
              std::string::npos);
    EXPECT_NE(html.find("href=\"/kestrun/model/iBook\""), std::string::npos);
    // The model is found whatever the case of the request, and the answer gives the identifier in
    // its stored spelling.
    const json mini = get_json("/kestrun/api/v1/rankings?model=powermac10,2");
    EXPECT_EQ(mini["model"], "PowerMac10,2");
    EXPECT_EQ(mini["recent"].size(), 3u);
    EXPECT_EQ(mini["rankings"]["primes"].size(), 1u);
    EXPECT_EQ(mini["recent"][0]["model_id"], "PowerMac10,2");
    EXPECT_EQ(count(page("/?model=iBook").body, "<tr class=\"run\">"), 1u);
    const http_answer m = page("/model/PowerMac10,2");
    expect_page_headers(m, "model page");
    EXPECT_NE(m.body.find("<h1>Mac mini G4 (Late 2005) <span class=\"raw\">(<bdi "
                          "id=\"model\">PowerMac10,2</bdi>)</span></h1>"),
              std::string::npos);
    // Here a processor has a row for each clock: one G4 name at 1.42 and 1.25 GHz makes two rows,
    // with 1 and 2 runs. The rankings above join them into one.
    EXPECT_EQ(count(m.body, "<tr class=\"processor\">"), 2u);
    EXPECT_NE(m.body.find("<td>1.25 GHz</td><td class=\"runs\">2</td>"), std::string::npos);
    EXPECT_EQ(count(m.body, "<tr class=\"run\""), 3u);
    // The run at speed 2 holds first place in the model's own ranking.
    EXPECT_NE(
        m.body.find("<tr class=\"run\" data-run=\"" + std::to_string(fastest) + "\"><td>1</td>"),
        std::string::npos);
    EXPECT_NE(m.body.find("The median of this model&#39;s runs is \xc3\x97"
                          "2."),
              std::string::npos);
    const json model = get_json("/kestrun/api/v1/model/PowerMac10,2");
    EXPECT_EQ(model["runs"], 3);
    EXPECT_EQ(model["machine_name"], "Mac mini G4 (Late 2005)");
    EXPECT_EQ(model["processors"][0]["clock_mhz"], 1250);
    EXPECT_EQ(model["processors"][0]["runs"], 2);
    EXPECT_EQ(model["ranking"][0]["id"], fastest);
    // Speed 2 against the reference's 0.5 gives 4. The model's three headlines are 4, 2 and 2, so
    // their median is 2.
    EXPECT_NEAR(model["ranking"][0]["headline"].get<double>(), 4.0, 1e-6);
    EXPECT_NEAR(model["median_headline"].get<double>(), 2.0, 1e-6);
    // Every CSV line ends in CRLF, the header line too: four endings are the header and three
    // runs.
    EXPECT_EQ(count(page("/api/v1/results.csv?model=PowerMac10,2").body, "\r\n"), 4u);
    EXPECT_NE(page("/r/" + std::to_string(fastest))
                  .body.find("id=\"model-link\" href=\"/kestrun/model/PowerMac10,2\""),
              std::string::npos);
    // The identifier is well formed and used in other tests, but no run of it is stored here. A
    // model without runs has no page and no JSON.
    page("/model/PowerMac3,6", 404);
    page("/api/v1/model/PowerMac3,6", 404);

    // A processor of no PowerPC family is listed apart, and left out of the headline ranking.
    const std::int64_t other = verified_run("AMD EPYC 7B13", "Some PC", 3.0);
    const std::string with_other = page("/").body;
    const std::size_t others = with_other.find("<h3>Other processors</h3>");
    ASSERT_NE(others, std::string::npos);
    EXPECT_GT(with_other.find("href=\"/kestrun/r/" + std::to_string(other) + "\""), others);
    // Still the two PowerPC entries, although the new run at speed 3 would outrank both of them.
    // It has to be asked for by its family.
    EXPECT_EQ(get_json("/kestrun/api/v1/rankings")["headline"].size(), 2u);
    EXPECT_EQ(get_json("/kestrun/api/v1/rankings?family=other")["headline"][0]["cpu"],
              "AMD EPYC 7B13");

    // The operator withdraws a G4 run through the database (as the command does, from another
    // process): it leaves every ranking, median and headline of the pages and the API at once,
    // while its own page and JSON say why, and a copy of it is still refused.
    const std::string g4 = "PowerPC G4 7447A, altivec supported";
    // Ids follow the order of submission in a new database: 1 is the G3, 2 the fastest G4, 3 and 4
    // the two at 1.25 GHz, and the other processor 5. A run submitted earlier in this test would
    // shift these numbers and the lists below.
    const std::int64_t withdrawn = 3, kept = 4;
    const std::string withdrawn_id = std::to_string(withdrawn), kept_id = std::to_string(kept);
    // Asks the service anew at each call, so that the same expression can be checked before and
    // after the change in the database.
    const auto g4_headline = [&] {
        return get_json("/kestrun/api/v1/rankings")["headline"][0]["median_headline"].get<double>();
    };
    // A second store opened on the service's own database, while the service keeps running.
    // Whatever the service holds in memory has to notice the change, since nobody tells it over
    // HTTP.
    result_store command(db->location);
    // The reason contains markup on purpose: the page must show it escaped, and the JSON must
    // return it as typed.
    ASSERT_TRUE(command.withdraw_run(withdrawn, "<b>times</b> divided by 1.9", "alice"));
    EXPECT_NEAR(g4_headline(), 3.0, 1e-6); // the median of 4 and 2 times the G3 now
    EXPECT_EQ(page("/").body.find("/kestrun/r/" + withdrawn_id + "\""), std::string::npos);
    const json after = get_json("/kestrun/api/v1/rankings");
    EXPECT_EQ(after["recent"].size(), 4u); // the G3, two G4s and the other processor
    EXPECT_EQ(after["rankings"]["primes"][0]["runs"], 2);
    // 44 charts again, now with two runs in each: the withdrawn one is neither counted nor drawn.
    const std::string cpu_page = page("/cpu/" + url_encoded(g4)).body;
    EXPECT_EQ(count(cpu_page, "data-runs=\"2\" data-drawn=\"2\""), 44u);
    EXPECT_EQ(cpu_page.find("data-run=\"" + withdrawn_id + "\""), std::string::npos);
    EXPECT_EQ(get_json("/kestrun/api/v1/cpu/" + url_encoded(g4))["all_runs"]["runs"], 2);
    struct list_case {
        std::string query;
        std::vector<std::int64_t> ids;
    };
    // Without a state the list leaves the withdrawn run out; it can be asked for alone, or with
    // the rest through state=any. These lists run newest first. The last case sorts by primes
    // instead: speeds 3, 2, 1 and 0.5 give the other processor, then 2, 4 and 1.
    for (const list_case &k :
         std::vector<list_case>{{"?cpu=" + url_encoded(g4), {4, 2}},
                                {"?state=withdrawn", {3}},
                                {"?state=any&cpu=" + url_encoded(g4), {4, 3, 2}},
                                {"?row=primes&sort=best", {other, 2, 4, 1}}}) {
        std::vector<std::int64_t> ids;
        const json list = get_json("/kestrun/api/v1/results" + k.query);
        for (const json &r : list["results"])
            ids.push_back(r["id"]);
        EXPECT_EQ(ids, k.ids) << k.query;
    }
    // Beside another run its figures still read, but no mean sets it against the first.
    EXPECT_NE(page("/compare?ids=" + kept_id + "," + withdrawn_id)
                  .body.find("<span class=\"state-withdrawn\">withdrawn</span>"),
              std::string::npos);
    const json twin = get_json("/kestrun/api/v1/compare?ids=" + kept_id + "," + withdrawn_id);
    // The withdrawn run stands second here, and its mean against the first is null, while its
    // figures are still listed.
    EXPECT_TRUE(twin["runs"][1]["against_first"]["geometric_mean"]["raw"]["all"].is_null());
    EXPECT_EQ(twin["runs"][1]["state"], "withdrawn");

    const std::string own = page("/r/" + withdrawn_id).body;
    EXPECT_NE(own.find("<p id=\"withdrawn\" class=\"warning\">Withdrawn by the site&#39;s "
                       "operator on "),
              std::string::npos);
    EXPECT_EQ(text_of(own, "withdrawn-reason"), "&lt;b&gt;times&lt;/b&gt; divided by 1.9");
    // Withdrawal does not overwrite the verdict: the page shows both. What disappears is the
    // headline and the form for reporting, which the run still in place keeps.
    EXPECT_NE(own.find("class=\"state state-verified\">Verified"), std::string::npos);
    EXPECT_EQ(own.find("id=\"headline\""), std::string::npos);
    EXPECT_EQ(own.find("id=\"report\""), std::string::npos);
    EXPECT_NE(page("/r/" + kept_id).body.find("<details id=\"report\">"), std::string::npos);
    const json result = get_json("/kestrun/api/v1/results/" + withdrawn_id);
    // The state now reads withdrawn, and the verdict it had before has moved into the withdrawal's
    // own record, so a client can still tell the two apart.
    EXPECT_EQ(result["state"], "withdrawn");
    EXPECT_EQ(result["withdrawn"]["reason"], "<b>times</b> divided by 1.9");
    EXPECT_EQ(result["withdrawn"]["verdict"], "verified");
    EXPECT_TRUE(result["standing"]["headline"]["raw"]["all"].is_null());
    const http_answer csv = http_get(port, "/kestrun/api/v1/results.csv?state=withdrawn");
    // The header and one run. The id is the first field of its line, so it is searched for between
    // a line end and a comma.
    EXPECT_EQ(count(csv.body, "\r\n"), 2u);
    EXPECT_NE(csv.body.find("\r\n" + withdrawn_id + ","), std::string::npos);
    EXPECT_NE(csv.body.find(",withdrawn,"), std::string::npos);

    // Its document again is the same run; its measurements under other texts are a copy.
    EXPECT_EQ(http_post(port, submissions, result["document"].dump()).status, 200);
    json copy = result["document"];
    // Only a descriptive text changes, the measurements stay. The copy is recognised all the same,
    // with 409 and a link to the run it repeats; so withdrawing a run does not clear the way for
    // sending it again under another name.
    copy["model"] = "Another Mac";
    const http_answer refused = http_post(port, submissions, copy.dump());
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(json::parse(refused.body)["result_url"],
              "http://results.test/kestrun/r/" + withdrawn_id);

    // Restoring undoes the withdrawal in full: the G4 headlines are 4, 2 and 2 again, and the
    // median goes back from 3 to 2.
    ASSERT_TRUE(command.restore_run(withdrawn, "", "alice"));
    EXPECT_NEAR(g4_headline(), 2.0, 1e-6);
}

// Compares runs at speeds 1, 1.37 and 2. The first is the slowest, so every factor against it
// reads faster; the reversed pair then covers the other wording. Tables, charts, JSON and CSV must
// agree, and a malformed list of ids must be refused by the page and the API alike.
TEST_P(pages, compare_sets_two_to_eight_runs_side_by_side)
{
    start();
    const std::int64_t a = verified_run("750GX", "iBook G3 900 MHz", 1.0);
    const std::int64_t b = verified_run("PowerPC G4 7447A, altivec supported", "1.42 GHz", 1.37);
    const std::int64_t c = verified_run("PowerPC G4 7447A, altivec supported", "1.25 GHz", 2.0);
    const std::string ids = std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c);

    const http_answer answer = page("/compare?ids=" + ids);
    expect_page_headers(answer, "compare");
    const std::string &html = answer.body;
    EXPECT_EQ(count(html, "<tr class=\"figure\""), 44u);
    // The first run has values like the others, so there are three per row, but no factor, since
    // it is the base of the comparison.
    EXPECT_EQ(count(html, "<span class=\"value\">"), 3u * 44u);
    // Every figure of b is 1.37 times as fast as a's, of c twice (a shorter time on Memory
    // Latency): so are the geometric means over the 11 tests of each group.
    EXPECT_EQ(count(html, "\xc3\x97"
                          "1.37 faster</span>"),
              44u);
    // The factors of single figures end in a span and those of the geometric means in a table
    // cell, so the closing tag tells them apart. There are four means: two suites in two thread
    // modes.
    EXPECT_EQ(count(html, "\xc3\x97"
                          "1.37 faster</td>"),
              4u);
    // The pattern stops at "<" and so takes in both kinds at once: 44 figures and 4 means.
    EXPECT_EQ(count(html, "\xc3\x97"
                          "2 faster<"),
              44u + 4u);
    EXPECT_EQ(count(html, " slower<"), 0u);
    EXPECT_EQ(count(html, "<svg class=\"chart\""), 44u);
    EXPECT_EQ(count(html, "<rect class=\"bar\""), 3u * 44u);
    // The other way round, the latency pair with the larger time reads slower.
    const std::string reversed =
        page("/compare?ids=" + std::to_string(c) + "," + std::to_string(a)).body;
    // Now the run at speed 2 is the base and the one at speed 1 is set against it, so all 48
    // factors are worse.
    EXPECT_EQ(count(reversed, "class=\"factor worse\""), 44u + 4u);
    const std::regex latency("data-test=\"memory_latency\"><th>[^<]*<br><span class=\"unit\">"
                             "[^<]*</span></th><td class=\"run-figure\"><span class=\"value\">"
                             "([^<]*)</span></td><td class=\"run-figure\"><span class=\"value\">"
                             "([^<]*)</span><br><span class=\"factor worse\" "
                             "data-speed=\"[^\"]*\">\xc3\x97"
                             "2 slower</span></td>");
    // The pattern picks the latency rows whose second run reads "2 slower" and captures both
    // printed values. The slower run must show the larger number, which proves that a latency is
    // judged as a time and not as a rate. One such row in each suite and thread mode makes four.
    int latency_rows = 0;
    for (auto it = std::sregex_iterator(reversed.begin(), reversed.end(), latency);
         it != std::sregex_iterator(); ++it, ++latency_rows)
        EXPECT_LT(std::stod((*it)[1].str()), std::stod((*it)[2].str()));
    EXPECT_EQ(latency_rows, 4);

    // In every chart the widths follow the speeds (the figures, the latency's inverted) with
    // one scale.
    const std::regex chart("<svg class=\"chart\"[^>]*>(.*?)</svg>");
    // The groups are the run's id, its speed and the width of its bar. Latency charts rely on
    // data-speed being the inverse of the time, so that a longer bar is better in every chart.
    const std::regex bar("<rect class=\"bar\" data-run=\"(\\d+)\" data-value=\"[^\"]+\" "
                         "data-speed=\"([^\"]+)\"[^>]*"
                         " width=\"([^\"]+)\"");
    int charts = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), chart);
         it != std::sregex_iterator(); ++it, ++charts) {
        // A copy of the chart's inner markup, kept for the whole pass because the inner iterator
        // points into it.
        const std::string inner = (*it)[1].str();
        std::vector<std::string> runs;
        double scale = -1.0;
        for (auto b = std::sregex_iterator(inner.begin(), inner.end(), bar);
             b != std::sregex_iterator(); ++b) {
            runs.push_back((*b)[1].str());
            // Width divided by speed must be the same for all bars of a chart. Speeds 10 and 20
            // with widths 50 and 100 both give 5. The first bar sets the scale, with -1 standing
            // for not yet set, and the others may differ by a thousandth for rounding. A bar axis
            // that did not start at zero would fail here.
            const double s = std::stod((*b)[3].str()) / std::stod((*b)[2].str());
            if (scale < 0.0)
                scale = s;
            EXPECT_NEAR(s, scale, scale * 1e-3);
        }
        // The bars keep the order of the ids in the address, not an order by speed.
        EXPECT_EQ(runs, (std::vector<std::string>{std::to_string(a), std::to_string(b),
                                                  std::to_string(c)}));
    }
    EXPECT_EQ(charts, 44);

    const json twin = get_json("/kestrun/api/v1/compare?ids=" + ids);
    ASSERT_EQ(twin["runs"].size(), 3u);
    EXPECT_EQ(twin["runs"][1]["id"], b);
    const json &against = twin["runs"][2]["against_first"];
    EXPECT_NEAR(against["geometric_mean"]["real"]["one"].get<double>(), 2.0, 1e-6);
    EXPECT_NEAR(against["figures"]["raw"]["memory_latency"]["all"].get<double>(), 2.0, 1e-6);
    // The first run is set against itself, which must give exactly 1 and not null.
    EXPECT_TRUE(twin["runs"][0]["against_first"]["geometric_mean"]["raw"]["all"] == 1.0);
    const http_answer csv = http_get(port, "/kestrun/api/v1/compare.csv?ids=" + ids);
    EXPECT_EQ(csv.status, 200);
    // The header and one line for each of the three runs.
    EXPECT_EQ(count(csv.body, "\r\n"), 4u);

    // The checkboxes of / send the ids as separate fields.
    page("/compare?ids=" + std::to_string(a) + "&ids=" + std::to_string(c));

    struct bad_case {
        std::string ids;
        int status;
    };
    // Three plus three plus three entries, nine in all, though they repeat some ids.
    const std::string nine = ids + "," + ids + ",7,8,9";
    // 400 is for lists that cannot be two to eight different runs: too few, too many, an empty
    // entry, a sign, letters, a repeated id. 404 is for a proper list that names a run not stored.
    // The id of 19 digits would fit into 64 bits, yet it is answered as malformed and not as
    // unknown.
    for (const bad_case &k :
         std::vector<bad_case>{{std::to_string(a), 400},
                               {"", 400},
                               {"1,2,3,4,5,6,7,8,9", 400},
                               {nine, 400},
                               {std::to_string(a) + ",999999", 404},
                               {"a,b", 400},
                               {std::to_string(a) + ",," + std::to_string(b), 400},
                               {"-1," + std::to_string(a), 400},
                               {std::to_string(a) + "," + std::to_string(a), 400},
                               {"1234567890123456789,1", 400},
                               {"%3Cscript%3E,1", 400}}) {
        const http_answer bad = page("/compare?ids=" + k.ids, k.status);
        expect_page_headers(bad, "compare?ids=" + k.ids);
        // The error page must not repeat the query it was given. That matters most for the last
        // case, whose text is a tag.
        EXPECT_EQ(bad.body.find("ids="), std::string::npos) << bad.body;
        EXPECT_EQ(http_get(port, "/kestrun/api/v1/compare?ids=" + k.ids).status, k.status) << k.ids;
    }
}

// Three runs at speeds 1, 2 and 4 give a minimum, median and maximum in the proportion 1 to 2 to
// 4. The test checks these numbers, the tables for each clock, and that the marks of a chart are
// drawn where its own axis puts them.
TEST_P(pages, cpu_page_shows_how_a_processors_runs_spread)
{
    start();
    const std::string cpu = "740/750";
    const double speeds[] = {1.0, 2.0, 4.0};
    std::vector<std::int64_t> runs;
    // Speeds 1 and 2 go to the 400 MHz machine and 4 to the 500 MHz one. The two clocks are
    // written with and without a space, and both spellings must be read.
    for (double s : speeds)
        runs.push_back(
            verified_run(cpu, s < 3.0 ? "PowerMac G3 400 MHz" : "PowerMac G3 500MHz", s));
    // A run of another processor, which must not show up in any count below.
    verified_run("750GX", "iBook G3 900 MHz");

    // The processor's name contains a slash. Encoded as %2F it stays part of one path segment;
    // left bare it would split the path in two.
    const http_answer a = page("/cpu/" + url_encoded(cpu));
    expect_page_headers(a, "cpu page");
    const std::string &html = a.body;
    EXPECT_EQ(text_of(html, "cpu"), cpu);
    EXPECT_EQ(count(html, "<svg class=\"chart\""), 44u);
    // The two attributes give the runs counted and the runs drawn; equal numbers mean that no run
    // was left out of the chart.
    EXPECT_EQ(count(html, "data-runs=\"3\" data-drawn=\"3\""), 44u);
    EXPECT_EQ(count(html, "<path class=\"marks\""), 44u);
    // Min, median and max of the primes row, and one row per clock.
    const json twin = get_json("/kestrun/api/v1/cpu/" + url_encoded(cpu));
    const json &all = twin["all_runs"];
    EXPECT_EQ(all["runs"], 3);
    EXPECT_EQ(all["figures"]["raw"]["primes"]["unit"], "Mcand/s");
    const json &primes = all["figures"]["raw"]["primes"]["all"];
    EXPECT_NEAR(primes["max"].get<double>() / primes["min"].get<double>(), 4.0, 1e-6);
    EXPECT_NEAR(primes["median"].get<double>() / primes["min"].get<double>(), 2.0, 1e-6);
    EXPECT_NE(html.find("<td class=\"median\">" + shown(primes["median"].get<double>())),
              std::string::npos);
    ASSERT_EQ(twin["by_clock"].size(), 2u);
    // Clocks are listed in rising order. The two runs of the first are the speeds 1 and 2.
    EXPECT_EQ(twin["by_clock"][0]["clock_mhz"], 400);
    EXPECT_EQ(twin["by_clock"][0]["runs"], 2);
    EXPECT_EQ(twin["by_clock"][1]["clock_mhz"], 500);
    // A table per clock and suite, each test's median in both thread modes with its unit.
    EXPECT_EQ(count(html, "<table class=\"clocks\""), 4u);
    // Two clocks times two suites make four tables, each with a row for each of the 11 tests.
    EXPECT_EQ(count(html, "<tr class=\"clock\""), 4u * 11u);
    EXPECT_NE(html.find("<caption>REAL suite, 400 MHz, 2 runs</caption>"), std::string::npos);
    EXPECT_EQ(count(html, "<td class=\"value\" data-threads=\"one\">"), 4u * 11u);
    // Each chart's axis is labelled, from 0 (the runs spread fourfold).
    EXPECT_EQ(count(html, "data-scale=\"linear\""), 44u);
    EXPECT_EQ(count(html, "<line class=\"tick\" data-value=\"0\""), 44u);

    // A mark for each run where the labelled ticks put its value: the primes' three runs at
    // their minimum, median and maximum, on an axis from 0.
    const std::string chart = html.substr(html.find("data-test=\"primes\""));
    const std::regex tick("<line class=\"tick\" data-value=\"([^\"]+)\" x1=\"([^\"]+)\"");
    std::vector<std::pair<double, double>> ticks; // value, x
    // The search ends at the first closing svg tag. The text runs on to the end of the page, and
    // the ticks of the later charts would otherwise be taken for this one's.
    for (auto it = std::sregex_iterator(chart.begin(), chart.begin() + chart.find("</svg>"), tick);
         it != std::sregex_iterator(); ++it)
        ticks.emplace_back(std::stod((*it)[1].str()), std::stod((*it)[2].str()));
    ASSERT_GE(ticks.size(), 2u);
    EXPECT_EQ(ticks.front().first, 0.0);
    // The first and last tick give the axis: pixels per unit, which holds because the scale is
    // linear. Ticks at value 0, x 40 and at value 20, x 240 make 10 pixels per unit, and a run of
    // value 5 belongs at 40 + 5 * 10 = 90.
    const double per_unit =
        (ticks.back().second - ticks.front().second) / (ticks.back().first - ticks.front().first);
    std::vector<double> expected;
    for (const char *at : {"min", "median", "max"})
        expected.push_back(ticks.front().second + primes[at].get<double>() * per_unit);
    std::smatch path;
    ASSERT_TRUE(std::regex_search(chart, path, std::regex("<path class=\"marks\" d=\"([^\"]+)\"")));
    std::vector<double> drawn; // through the middle of the pixel column of each run
    const std::string d = path[1].str();
    // Each run is one short stroke: move to x at height 35, then 6 down. The x must end in .5, the
    // middle of a pixel column, where a thin line is drawn sharp.
    const std::regex stroke("M(\\d+\\.5) 35v6");
    for (auto it = std::sregex_iterator(d.begin(), d.end(), stroke); it != std::sregex_iterator();
         ++it)
        drawn.push_back(std::stod((*it)[1].str()));
    ASSERT_EQ(drawn.size(), expected.size()) << d;
    // Moving a mark to the middle of its pixel column shifts it by at most half a pixel; the extra
    // 0.01 allows for the rounding of the printed coordinates. The pairs match by position because
    // minimum, median and maximum rise and the strokes run from left to right.
    for (std::size_t k = 0; k < drawn.size(); ++k)
        EXPECT_NEAR(drawn[k], expected[k], 0.51) << d;

    // The CSV link lists this processor's runs and no other's.
    const std::smatch link = [&] {
        // The match is returned by value but still points into the page's text. That works because
        // the page, captured by reference, lives until the end of the test.
        std::smatch m;
        std::regex_search(html, m, std::regex("href=\"([^\"]*results\\.csv[^\"]*)\">CSV<"));
        return m;
    }();
    ASSERT_FALSE(link.empty());
    std::string target = link[1].str();
    // The address comes out of an attribute, where each "&" is written as an entity. It has to be
    // turned back before the request, or the second parameter's name would begin with "amp;".
    for (std::size_t at; (at = target.find("&amp;")) != std::string::npos;)
        target.replace(at, 5, "&");
    // The link already holds the full path with the prefix, so it is requested directly and not
    // through page(). The four line endings below are the header and this processor's three runs.
    const http_answer csv = http_get(port, target);
    EXPECT_EQ(csv.status, 200) << target;
    EXPECT_EQ(count(csv.body, "\r\n"), 4u) << target;
    page("/cpu/" + url_encoded("PowerPC 9999"), 404);
    EXPECT_EQ(http_get(port, "/kestrun/api/v1/cpu/nothing").status, 404);
}

// A visitor reports a run with the form of its page: a reason of the list and a note, with the
// form's token, within the client's limit of posts; the report hides nothing.
TEST_P(pages, report_form_takes_a_reason_and_a_note_from_the_page_only)
{
    service_config c = settings();
    // No verdict can change the run while the test is going on, so its state at the end is still
    // the one it had when it was reported.
    c.workers = 0;
    c.submissions_per_minute = 8; // two runs, and six reports before the limit
    start(c);
    const std::int64_t id = submit_run("PowerPC G4", "PowerMac3,6");
    const std::int64_t other = submit_run("PowerPC G4", "PowerMac3,5");
    const http_answer run = page("/r/" + std::to_string(id));
    expect_page_headers(run, "run page with the report form");
    for (const char *part :
         {"<details id=\"report\"><summary>", "<form method=\"post\" action=\"/kestrun/r/",
          "<select id=\"report-reason\" name=\"reason\"><option value=\"impossible\">",
          "<textarea id=\"report-note\" name=\"note\"", "type=\"hidden\" name=\"token\""})
        EXPECT_NE(run.body.find(part), std::string::npos) << part;
    // The body searched here belongs to an answer that stays in scope, so the match remains valid
    // while the token is copied out.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.body, m, std::regex("name=\"token\" value=\"([^\"]+)\"")));
    const std::string token = m[1].str();
    const std::string other_token = [&] {
        const std::string html = page("/r/" + std::to_string(other)).body;
        std::smatch o;
        std::regex_search(html, o, std::regex("name=\"token\" value=\"([^\"]+)\""));
        // str() copies the token out before the page it was found in goes away with the lambda.
        return o[1].str();
    }();
    // The token is tied to the run. If it were the same for all, the case that posts another run's
    // token would not be refused.
    EXPECT_NE(token, other_token);
    const auto post = [&](const std::string &form) {
        return http_exchange(port, "POST /kestrun/r/" + std::to_string(id) +
                                       "/report HTTP/1.1\r\nHost: results.test\r\nContent-Type: "
                                       "application/x-www-form-urlencoded\r\nContent-Length: " +
                                       std::to_string(form.size()) +
                                       "\r\nConnection: close\r\n\r\n" + form);
    };
    struct report_case {
        std::string form;
        int status;
        const char *says;
    };
    // The order of the cases is part of the test. With the two submissions, the first six reports
    // use up the limit of eight posts, refused ones included, and the seventh gets 429 although
    // its form is in order. A case added before the last one needs a higher limit above.
    for (const report_case &k : std::vector<report_case>{
             {"reason=copy&note=%3Cscript%3Ealert(1)%3C%2Fscript%3E&token=" + token, 200,
              "Thank you"},
             {"reason=copy&note=again&token=" + token, 200, "reported this run already"},
             {"reason=copy&token=" + other_token, 403, "missing its token"},
             {"reason=copy&token=1.00", 403, "missing its token"},
             {"reason=hide-it&token=" + token, 400, "Choose a reason"},
             {"reason=other&note=" + std::string(501, 'x') + "&token=" + token, 422,
              "at most 500 characters"},
             {"reason=other&token=" + token, 429, "try again"}}) {
        const http_answer a = post(k.form);
        EXPECT_EQ(a.status, k.status) << k.form;
        EXPECT_NE(a.body.find(k.says), std::string::npos) << k.form << "\n" << a.body;
        expect_page_headers(a, k.form);
    }
    const std::vector<visitor_report> reports = result_store(db->location).find_reports(id, true);
    // One report is stored out of seven posts: the second with a valid token was answered kindly
    // but not added, and the others were refused. The note is kept exactly as typed, tags and all;
    // escaping is the work of whatever displays it.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].reason, "copy");
    EXPECT_EQ(reports[0].note, "<script>alert(1)</script>");
    // Reported, the run is shown as before.
    EXPECT_EQ(get_json("/kestrun/api/v1/results/" + std::to_string(id))["state"], "pending");
}

// Follows a claim from its form to the run page: what the form contains, which posts are refused
// and with which status, how a refused form comes back filled in, and that a saved claim can be
// edited again with the same code. The refusals come first, so that the run can be checked to be
// still unnamed before anything is saved.
TEST_P(pages, claim_form_names_a_run_with_a_token_from_the_form)
{
    start();
    std::int64_t id = 0;
    const std::string code = claim_code_of_new_run(&id);
    const http_answer form = page("/claim/" + code);
    expect_page_headers(form, "claim");
    // The form holds a token that permits an edit, so no cache may keep a copy of it.
    EXPECT_EQ(header(form, "Cache-Control"), "no-store");
    for (const char *part : {"<form id=\"claim\" method=\"post\"", "name=\"display_name\"",
                             "<textarea id=\"note\" name=\"note\"",
                             "type=\"hidden\" name=\"token\"", "<button type=\"submit\""})
        EXPECT_NE(form.body.find(part), std::string::npos) << part;
    const std::string token = token_of_form(code);
    ASSERT_FALSE(token.empty());

    // Without the form's token nothing changes.
    std::int64_t other_id = 0;
    // A second run exists only for its token, which is genuine but belongs to another code and
    // must not work here.
    const std::string other = claim_code_of_new_run(&other_id);
    const std::string other_token = token_of_form(other);
    struct refused {
        std::string form;
        int status;
    };
    // 403 means that the token is missing, another run's or altered; 422 means that the token is
    // right but a field is not. The altered token differs in its last character alone: a final 0
    // becomes 1, and anything else becomes 0, so it can never equal the original. In the last two
    // cases, %01 is a control character and %FF is not valid UTF-8.
    for (const refused &k : std::vector<refused>{
             {"display_name=Eve", 403},
             {"display_name=Eve&token=", 403},
             {"display_name=Eve&token=" + other_token, 403},
             {"display_name=Eve&token=" + token.substr(0, token.size() - 1) +
                  (token.back() == '0' ? "1" : "0"),
              403},
             {"display_name=Eve&token=1.00", 403},
             {"display_name=" + std::string(65, 'x') + "&token=" + token, 422},
             {"display_name=ok&note=" + std::string(501, 'x') + "&token=" + token, 422},
             {"display_name=a%01b&token=" + token, 422},
             {"display_name=%FF&token=" + token, 422}}) {
        EXPECT_EQ(post_claim(code, k.form).status, k.status) << k.form;
    }
    // After all these refusals the run must still have no name: nothing was saved in part.
    EXPECT_EQ(page("/r/" + std::to_string(id)).body.find("id=\"display-name\""), std::string::npos);
    // A refused edit comes back with what was typed and the field it was refused for.
    const http_answer long_note = post_claim(
        code, "display_name=Typed%20name&note=" + std::string(501, 'y') + "&token=" + token);
    // The visitor must not lose the text: the accepted name and the overlong note both come back
    // in the form, and only the note's field is marked.
    EXPECT_EQ(long_note.status, 422);
    EXPECT_NE(long_note.body.find("value=\"Typed name\""), std::string::npos);
    EXPECT_NE(long_note.body.find(std::string(501, 'y') + "</textarea>"), std::string::npos);
    EXPECT_NE(long_note.body.find("Note: at most 500 characters"), std::string::npos);
    EXPECT_NE(long_note.body.find("<p class=\"field refused\"><label for=\"note\">"),
              std::string::npos);
    EXPECT_NE(post_claim(code, "display_name=" + std::string(65, 'x') + "&token=" + token)
                  .body.find("Display name: at most 64 characters"),
              std::string::npos);
    // The code has the right shape but belongs to no run, so the answer is 404 even with a token
    // that is valid elsewhere. A code of the wrong shape, two lines below, gets the same answer.
    EXPECT_EQ(post_claim("0123456789abcdef0123456789abcdef", "token=" + token).status, 404);
    page("/claim/0123456789abcdef0123456789abcdef", 404);
    page("/claim/not-a-code", 404);

    // 64 characters of two bytes each fit; the code stays valid for later edits.
    std::string name;
    // Each round adds one character in its encoded form. The name is 64 characters but 128 bytes,
    // so a limit that counted bytes would refuse it.
    for (int i = 0; i < 64; ++i)
        name += "%C3%A9";
    const http_answer saved =
        post_claim(code, "display_name=" + name + "&note=first%0D%0Aline&token=" + token);
    // 303 sends the browser on to the run page with a GET, so reloading that page does not post
    // the form again.
    EXPECT_EQ(saved.status, 303);
    EXPECT_EQ(header(saved, "Location"), "/kestrun/r/" + std::to_string(id));
    std::string expected;
    for (int i = 0; i < 64; ++i)
        expected += "\xc3\xa9";
    std::string run = page("/r/" + std::to_string(id)).body;
    EXPECT_EQ(text_of(run, "display-name"), expected);
    // Forms send line breaks as CR LF; the note comes back with a single line feed.
    EXPECT_EQ(text_of(run, "note"), "first\nline");

    // The second edit uses the same code with a token from a newly loaded form. The empty note
    // removes the old one, and the page then leaves its element out altogether.
    EXPECT_EQ(post_claim(code, "display_name=Mine&note=&token=" + token_of_form(code)).status, 303);
    run = page("/r/" + std::to_string(id)).body;
    EXPECT_EQ(text_of(run, "display-name"), "Mine");
    EXPECT_EQ(run.find("id=\"note\""), std::string::npos);
    EXPECT_EQ(get_json("/kestrun/api/v1/results/" + std::to_string(id))["display_name"], "Mine");
}

// Hostile texts from a document and from a claim reach every page, twin and export only in
// their escaped forms.
TEST_P(pages, escapes_every_text_from_documents_and_claims)
{
    start();
    // One text for each way out of a context: a tag, the end of an attribute in double quotes, a
    // script address, an override that reverses the display order of the letters after it, and an
    // attribute in single quotes. The fourth is broken after \xae because the "f" that follows is
    // a hex digit and would be drawn into the escape.
    const std::string names[] = {"<script>alert(1)</script>", "\"><img src=x onerror=alert(1)>",
                                 "javascript:alert(1)",
                                 "abc\xe2\x80\xae"
                                 "fdp.exe",
                                 "x' onmouseover='alert(1)"};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        // The model a text of its own (a model that repeats the processor name is none).
        const std::int64_t id = verified_run(name, name + " 1", 1.0, name);
        // A second run of the same processor, so that the processor and compare pages have more
        // than one run to show.
        const std::int64_t peer = verified_run(name, "peer");
        // The identifier as the service derived it from the model text, since the model page and
        // filter are addressed by that and not by the text submitted.
        const std::string model =
            get_json("/kestrun/api/v1/results/" + std::to_string(id))["model_id"];
        std::int64_t claimed = 0;
        // This run carries the text as display name and note, the two fields a visitor can fill
        // in, while the first run carries it as processor, model and system.
        const std::string code = claim_code_of_new_run(&claimed);
        ASSERT_EQ(post_claim(code, "display_name=" + url_encoded(name) + "&note=" +
                                       url_encoded(name) + "&token=" + token_of_form(code))
                      .status,
                  303);
        const std::string ids =
            std::to_string(id) + "," + std::to_string(peer) + "," + std::to_string(claimed);
        const std::vector<std::string> html_pages = {"/r/" + std::to_string(id),
                                                     "/r/" + std::to_string(claimed),
                                                     "/",
                                                     "/?q=" + url_encoded(name),
                                                     "/compare?ids=" + ids,
                                                     "/cpu/" + url_encoded(name),
                                                     "/model/" + url_encoded(model),
                                                     "/?model=" + url_encoded(model),
                                                     "/claim/" + code};
        const std::vector<std::string> json_twins = {"/api/v1/results/" + std::to_string(id),
                                                     "/api/v1/results/" + std::to_string(claimed),
                                                     "/api/v1/compare?ids=" + ids,
                                                     "/api/v1/cpu/" + url_encoded(name),
                                                     "/api/v1/rankings?q=" + url_encoded(name),
                                                     "/api/v1/model/" + url_encoded(model)};
        // `special`: the characters that the context must write otherwise.
        auto expect_no_raw = [&](const std::string &target, const std::string &body,
                                 const char *special) {
            // These patterns are forbidden in every context, whatever the text under test, and so
            // is the override character in its raw form.
            EXPECT_EQ(body.find("<script>alert"), std::string::npos) << target;
            EXPECT_EQ(body.find("<img"), std::string::npos) << target;
            EXPECT_EQ(body.find("\xe2\x80\xae"), std::string::npos) << target;
            for (const char *attribute :
                 {"href=\"javascript:", "src=\"javascript:", "action=\"javascript:"})
                EXPECT_EQ(body.find(attribute), std::string::npos) << target;
            // The text as a whole may appear unchanged if it has no character that this context
            // must escape. "javascript:alert(1)" is such a text: harmless as words on a page and
            // checked above only as a link target. A text with a special character, or with the
            // override, must not be found as it was sent.
            if (name.find_first_of(special) != std::string::npos ||
                name.find("\xe2\x80\xae") != std::string::npos) {
                EXPECT_EQ(body.find(name), std::string::npos) << target;
            }
        };
        for (const std::string &target : html_pages) {
            const http_answer a = page(target);
            expect_no_raw(target, a.body, "<>\"'&");
            // The raw form being absent is not enough, since the page might have dropped the text.
            // The entity shows that it is there, in escaped form.
            if (name.find('<') != std::string::npos) {
                EXPECT_NE(a.body.find("&lt;"), std::string::npos) << target;
            }
            // The override must be written as a visible reference and stay inside its bdi element.
            // The claim page is left out because there the text stands in form fields, not in such
            // an element.
            if (name.find("\xe2\x80\xae") != std::string::npos && target != "/claim/" + code) {
                EXPECT_NE(a.body.find("abc&#x202E;fdp.exe</bdi>"), std::string::npos) << target;
            }
        }
        for (const std::string &target : json_twins) {
            const http_answer a = page(target);
            expect_no_raw(target, a.body, "<>\"&"); // ' needs nothing in JSON
            // Escaping must not break the syntax: the body still has to parse, with angle
            // brackets, quotes and ampersands in their escaped form.
            EXPECT_NO_THROW(json::parse(a.body)) << target;
        }
        // The JSON still says exactly what was sent.
        EXPECT_EQ(get_json("/kestrun/api/v1/results/" + std::to_string(id))["cpu"], name);
        EXPECT_EQ(get_json("/kestrun/api/v1/results/" + std::to_string(claimed))["note"], name);
        // CSV keeps the text, quoted as one field.
        std::string quoted = "\"";
        // A quote inside a CSV field is doubled and the whole field stands in quotes: a"b becomes
        // "a""b". The search below adds the commas on both sides, so the text must fill a field of
        // its own.
        for (char ch : name)
            quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        quoted += "\"";
        for (const std::string &target :
             {"/api/v1/results.csv?cpu=" + url_encoded(name), "/api/v1/compare.csv?ids=" + ids,
              "/api/v1/results.csv?model=" + url_encoded(model)}) {
            const http_answer csv = page(target);
            EXPECT_NE(csv.body.find("," + quoted + ","), std::string::npos) << target;
            // The export holds the text without HTML escaping, so a browser must not guess that it
            // is a page; this header makes it keep to the declared type.
            EXPECT_EQ(header(csv, "X-Content-Type-Options"), "nosniff") << target;
        }
    }
}

} // namespace
