// --submit FILE against a real service on 127.0.0.1: what it shows, how it asks, what it sends and
// what it returns in every answer mode. The kept file never changes and no copy is made.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "run/submit_file.h"
#include "tests/support/captured.h"
#include "tests/support/loopback_service.h"
#include "tests/support/sample_document.h"
#include "tests/support/scratch_folder.h"

namespace {

// The claim code shown to the user, C0DE, stands nowhere by itself in this reply: it is the last
// path segment of claim_url, so the two constants must change together.
const std::string created =
    "HTTP/1.1 201 Created\r\n\r\n"
    "{\"result_url\":\"http://r.example/r/7\",\"claim_url\":\"http://r.example/claim/C0DE\"}";
const std::string created_lines =
    "  Results uploaded (HTTP 201).\n  View your result: http://r.example/r/7\n"
    "  Claim code: C0DE\n  Claim your result: http://r.example/claim/C0DE\n";

// The returned status and everything printed to each stream, kept apart because the tests check
// which text goes to out and which to err.
struct submitted {
    int status;
    std::string out, err;
};

// Runs one submission with the given text in place of the user's keyboard. An empty answer suits
// upload mode 1, which does not ask; mode 0 prints the question and reads the answer.
submitted submit_to(const std::string &base_url, const std::string &path, int upload_mode,
                    const char *answer)
{
    // The size counts the terminating NUL, so it is at least 1 even for an empty answer; fmemopen
    // may refuse a size of 0. The cast only satisfies the parameter type, as a stream opened with
    // "r" does not write to the text.
    std::FILE *in = fmemopen(const_cast<char *>(answer), std::strlen(answer) + 1, "r");
    captured out, err;
    int status = submit_kept_result(path.c_str(), upload_mode, base_url.c_str(), 1000, in, out.file,
                                    err.file);
    std::fclose(in);
    return {status, out.str(), err.str()};
}

} // namespace

TEST(submit_file, every_answer_mode_returns_its_status_and_keeps_the_file)
{
    const std::string document = sample_result_document();
    scratch_folder folder;
    folder.write("kept.json", document);
    const std::string path = folder.path + "/kept.json";
    // 2025-01-02 13:45:10 UTC
    const timespec modified[2] = {{1735825510, 0}, {1735825510, 0}};
    // The summary prints the file's modification time, so it is pinned here; otherwise the
    // "written:" line would differ on each run.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), modified, 0), 0);
    const std::string summary = "  file:      " + path +
                                "\n  CPU:       PowerPC 7447A\n  model:     PowerMac10,1\n"
                                "  written:   2025-01-02 13:45:10 UTC, " +
                                std::to_string(document.size()) + " bytes\n\n";
    const std::string still_kept = "  Result still kept in " + path + "\n";

    // The port is known only once a case's service listens, so an expected text holds {url} where
    // the address belongs and the loop fills it in.
    struct {
        const char *name;
        int upload_mode;
        const char *answer;
        service_mode mode;
        std::string reply;
        int status;
        std::string out, err;
    } cases[] = {
        {"--upload", 1, "", service_mode::answer, created, 0, summary + created_lines, ""},
        {"asked, yes", 0, "yes\n", service_mode::answer, created, 0,
         summary + "  Upload this result to {url}? [y/N] " + created_lines, ""},
        {"503", 1, "", service_mode::answer, "HTTP/1.1 503 Service Unavailable\r\n\r\n", 3,
         summary + still_kept, "  upload failed: server returned HTTP 503\n"},
        {"taken but not linked", 1, "", service_mode::answer, "HTTP/1.1 200 OK\r\n\r\n{}", 3,
         summary + still_kept, "  upload failed: server did not return a result link\n"},
        {"no answer", 1, "", service_mode::close_silently, "", 3, summary + still_kept,
         "  upload error: no server response\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_service service(c.mode, c.reply);
        ASSERT_GE(service.listener, 0);
        const std::string url = "http://127.0.0.1:" + std::to_string(service.port);
        submitted s = submit_to(url, path, c.upload_mode, c.answer);
        service.finish();
        std::string out = c.out;
        // Only the case that asks contains the mark; the 5 is the length of "{url}".
        if (std::size_t at = out.find("{url}"); at != std::string::npos)
            out.replace(at, 5, url);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.out, out);
        EXPECT_EQ(s.err, c.err);
        // The body begins four bytes after the start of the blank line's "\r\n\r\n". It must equal
        // the file in the failing cases too, because the failure lies in the answer, after the
        // whole document has gone out.
        EXPECT_EQ(service.request.substr(service.request.find("\r\n\r\n") + 4), document);
    }

    // Refused by the user, or nobody listening: nothing sent, the same status 3.
    int port = 0;
    // Opening a listener and closing it at once yields a port number on which nothing listens, so
    // a connection to it is refused immediately.
    close(loopback_listener(1, &port));
    const std::string nobody = "http://127.0.0.1:" + std::to_string(port);
    // The unreachable address proves that a declined upload does not even try to connect: an
    // attempt would leave a connect error in err, which is expected to be empty.
    submitted declined = submit_to(nobody, path, 0, "n\n");
    EXPECT_EQ(declined.status, 3);
    EXPECT_EQ(declined.out, summary + "  Upload this result to " + nobody +
                                "? [y/N]   Result was not uploaded.\n");
    EXPECT_EQ(declined.err, "");
    submitted refused = submit_to(nobody, path, 1, "");
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(refused.out, summary + still_kept);
    EXPECT_EQ(refused.err,
              "  upload error: cannot connect to 127.0.0.1:" + std::to_string(port) + "\n");

    // A build that names no results service says so, and what build would send the file.
    submitted nowhere = submit_to("http://results.kestrun.invalid", path, 1, "");
    EXPECT_EQ(nowhere.status, 3);
    EXPECT_EQ(
        nowhere.out,
        summary + still_kept +
            "  This build names no results service (http://results.kestrun.invalid never "
            "resolves).\n"
            "  Build kestrun for one with cmake -DKESTRUN_RESULTS_URL=http://HOST[:PORT][/PATH]\n"
            "  and send the file with that build: kestrun --submit " +
            path + "\n");
    // Names under .invalid are reserved and do not resolve, so this error does not depend on the
    // network the test runs in.
    EXPECT_EQ(nowhere.err, "  upload error: cannot resolve results.kestrun.invalid\n");

    // Checked after all the submissions above, so a temporary file or copy left by any one of them
    // would show up here.
    EXPECT_EQ(folder.names(), std::set<std::string>{"kept.json"});
    EXPECT_EQ(folder.read("kept.json"), document);
}

TEST(submit_file, a_file_that_is_not_a_document_is_not_sent)
{
    scratch_folder folder;
    folder.write("kept.json", sample_result_document() + "\n");
    int port = 0;
    close(loopback_listener(1, &port));
    submitted s =
        submit_to("http://127.0.0.1:" + std::to_string(port), folder.path + "/kept.json", 1, "");
    // Status 1 marks a file that cannot be used, as opposed to 3 for a good file that was not
    // uploaded. The file is judged before the summary is printed and before any connection;
    // otherwise out would not be empty and err would also name the closed port.
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.err,
              "kestrun: " + folder.path + "/kept.json: bytes follow the end of the document\n");
}
