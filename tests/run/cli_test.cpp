/*
 * Feeds a table of argument lists to kestrun_main and checks the exit status, both output streams
 * and which of two callbacks gets control. The callbacks do no work: they store their arguments in
 * file-level globals, which the loop reads after each call. Since the globals outlive a case, both
 * call counters have to be cleared before the next one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/cli.h"

namespace {

// The counter is cleared before each case but the settings are not, so g_settings only means
// something after a case in which the driver ran.
int g_calls;
int g_settings[3];
int recording_driver(int verbose, int upload_mode, int system_check)
{
    ++g_calls;
    g_settings[0] = verbose;
    g_settings[1] = upload_mode;
    g_settings[2] = system_check;
    return 0;
}

int g_submit_calls;
std::string g_submit_path;
int g_submit_mode;
int recording_submit(const char *path, int upload_mode)
{
    ++g_submit_calls;
    // The copy into a std::string makes the later check compare text, not pointers.
    g_submit_path = path;
    g_submit_mode = upload_mode;
    // No other row expects 3, so seeing it as the exit status shows that the submit function's
    // result is passed on.
    return 3;
}

struct cli_case {
    std::vector<std::string> args;
    int status;
    bool runs;
    // All three are compared only when runs is true. A row with submits set compares upload_mode
    // alone, which is why "-v" beside --submit can still stand with verbose 0. Upload mode is 0
    // without an option, 1 for --upload and 2 for --noupload.
    int verbose, upload_mode, system_check;
    const char *out;
    const char *err;
    const char *submits = nullptr; // the file that --submit is called with
};

TEST(cli, options_and_messages)
{
    const char *usage = "usage: ./kestrun [-v|--verbose] [--upload|--noupload] [--no-system-check] "
                        "[--submit FILE]\n";
    // Arguments count from left to right and the first one that settles the outcome wins: "--help
    // --bogus" prints the usage with status 0, while "--bogus -h" fails with status 1. Repeating
    // --upload or --noupload is accepted. A conflict message names the later option first, and it
    // comes before the complaint about a missing file, as "--noupload --submit" shows.
    const cli_case cases[] = {
        {{}, 0, true, 0, 0, 1, "", ""},
        {{"--verbose", "--no-system-check", "--noupload"}, 0, true, 1, 2, 0, "", ""},
        {{"-v", "--upload", "--upload"}, 0, true, 1, 1, 1, "", ""},
        {{"--noupload", "--noupload"}, 0, true, 0, 2, 1, "", ""},
        {{"--upload", "--noupload"},
         1,
         false,
         0,
         0,
         0,
         "",
         "kestrun: --noupload conflicts with --upload\n"},
        {{"--noupload", "--upload"},
         1,
         false,
         0,
         0,
         0,
         "",
         "kestrun: --upload conflicts with --noupload\n"},
        {{"-v", "-h"}, 0, false, 0, 0, 0, usage, ""},
        {{"--help", "--bogus"}, 0, false, 0, 0, 0, usage, ""},
        {{"--upload", "-h"}, 0, false, 0, 0, 0, usage, ""},
        {{"--bogus", "-h"}, 1, false, 0, 0, 0, "", "kestrun: unknown option '--bogus'\n"},
        {{"-vv"}, 1, false, 0, 0, 0, "", "kestrun: unknown option '-vv'\n"},
        {{"--"}, 1, false, 0, 0, 0, "", "kestrun: unknown option '--'\n"},
        {{"-V"}, 1, false, 0, 0, 0, "", "kestrun: unknown option '-V'\n"},
        {{""}, 1, false, 0, 0, 0, "", "kestrun: unknown option ''\n"},
        // --submit takes the next argument as its file, whatever it is, and replaces the run.
        {{"--submit", "kept.json"}, 3, false, 0, 0, 0, "", "", "kept.json"},
        {{"--upload", "--submit", "-h"}, 3, false, 0, 1, 0, "", "", "-h"},
        {{"--submit", "a b.json", "-v", "--no-system-check", "--upload"},
         3,
         false,
         0,
         1,
         0,
         "",
         "",
         "a b.json"},
        {{"--submit", "kept.json", "--help"}, 0, false, 0, 0, 0, usage, ""},
        {{"--submit"}, 1, false, 0, 0, 0, "", "kestrun: --submit needs a file\n"},
        {{"--submit", "a", "--submit", "b"},
         1,
         false,
         0,
         0,
         0,
         "",
         "kestrun: --submit takes one file\n"},
        {{"--noupload", "--submit", "kept.json"},
         1,
         false,
         0,
         0,
         0,
         "",
         "kestrun: --submit conflicts with --noupload\n"},
        {{"--submit", "kept.json", "--noupload"},
         1,
         false,
         0,
         0,
         0,
         "",
         "kestrun: --noupload conflicts with --submit\n"},
        {{"--noupload", "--submit"},
         1,
         false,
         0,
         0,
         0,
         "",
         "kestrun: --submit conflicts with --noupload\n"},
    };
    for (const auto &c : cases) {
        // The pointers refer to the strings held in c.args, which live in the table and so outlast
        // the call.
        std::vector<char *> argv{const_cast<char *>("./kestrun")};
        for (const auto &a : c.args)
            argv.push_back(const_cast<char *>(a.c_str()));
        // C ends argv with a null pointer that argc does not count, hence the size minus 1 below.
        argv.push_back(nullptr);
        g_calls = 0;
        g_submit_calls = 0;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int status = kestrun_main(static_cast<int>(argv.size() - 1), argv.data(), recording_driver,
                                  recording_submit);
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        // An empty argument list has no first element to use as a label.
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(status, c.status) << label;
        EXPECT_EQ(out, c.out) << label;
        EXPECT_EQ(err, c.err) << label;
        EXPECT_EQ(g_calls, c.runs ? 1 : 0) << label;
        if (c.runs) {
            EXPECT_EQ(g_settings[0], c.verbose) << label;
            EXPECT_EQ(g_settings[1], c.upload_mode) << label;
            EXPECT_EQ(g_settings[2], c.system_check) << label;
        }
        // A null submits demands that the submit function was not called at all. No row sets both
        // runs and submits, so each submit row also proves that the driver stayed idle.
        EXPECT_EQ(g_submit_calls, c.submits ? 1 : 0) << label;
        if (c.submits) {
            EXPECT_EQ(g_submit_path, c.submits) << label;
            EXPECT_EQ(g_submit_mode, c.upload_mode) << label;
        }
    }
}

} // namespace
