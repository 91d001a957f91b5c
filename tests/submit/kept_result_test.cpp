/*
 * Checks that a result document is stored as a new file, that the user is told how to submit it
 * later, and that only a complete document is accepted back. Storing uses one fixed time, so the
 * expected file names are constant, and the tests that touch files work in scratch folders of
 * their own. Three tests change state of the whole process (the umask, the file size limit with
 * its signal, and g_program_name) and put it back, because later tests in the same process would
 * otherwise run under it.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness/catalogue.h"
#include "submit/kept_result.h"
#include "submit/result_document.h"
#include "tests/support/captured.h"
#include "tests/support/sample_document.h"
#include "tests/support/scratch_folder.h"

namespace {

// 2025-01-02 13:45:10 UTC.
constexpr std::time_t when = 1735825510;
// The file name for that time without its extension. When the name is taken, a number goes between
// this stem and ".json": "-2" for the second file, then "-3" and so on.
const std::string stamped = "kestrun-result-20250102T134510Z";

// Stores the document under the fixed time and returns 0 or an errno value. The buffer starts as
// an empty string, so it can be copied into path whether or not a name was written.
int write_into(const std::string &folder, const std::string &document, std::string *path)
{
    char written[4200] = "";
    int error = write_kept_result(folder.c_str(), document.data(), document.size(), when, written,
                                  sizeof written);
    *path = written;
    return error;
}

} // namespace

TEST(kept_result, the_exact_document_goes_to_a_new_file_named_by_the_utc_time)
{
    scratch_folder folder;
    const std::string document = sample_result_document();
    // With a umask of 0 the mode checked below is exactly the one the code asked for. Under the
    // common umask 022 a request for 0666 would also end as 0644 and go unnoticed.
    mode_t previous = umask(0);
    std::string path;
    int error = write_into(folder.path, document, &path);
    // Restored before the assertion, which leaves the test at once when it fails.
    umask(previous);
    ASSERT_EQ(error, 0) << std::strerror(error);
    EXPECT_EQ(path, folder.path + "/" + stamped + ".json");
    EXPECT_EQ(folder.read(stamped + ".json"), document);
    struct stat facts {};
    // lstat does not follow a symbolic link, so the check below shows that the path itself is a
    // regular file.
    ASSERT_EQ(lstat(path.c_str(), &facts), 0);
    EXPECT_TRUE(S_ISREG(facts.st_mode));
    EXPECT_EQ(facts.st_mode & 07777, 0644u);

    // A folder given with its slash gets no second one.
    scratch_folder other;
    ASSERT_EQ(write_into(other.path + "/", document, &path), 0);
    EXPECT_EQ(path, other.path + "/" + stamped + ".json");
}

TEST(kept_result, a_name_that_exists_is_never_opened_whatever_it_is)
{
    scratch_folder folder, elsewhere;
    elsewhere.write("victim", "victim");
    folder.write(stamped + ".json", "an earlier result");
    // The first three names are now taken in three ways: by a file, by a link to an existing file
    // and by a link to nothing. The last is the hardest, since a check that follows links would
    // call the name free, and a plain creating open would then make the target.
    ASSERT_EQ(symlink((elsewhere.path + "/victim").c_str(),
                      (folder.path + "/" + stamped + "-2.json").c_str()),
              0);
    ASSERT_EQ(symlink((elsewhere.path + "/nothing").c_str(),
                      (folder.path + "/" + stamped + "-3.json").c_str()),
              0);
    std::string path;
    ASSERT_EQ(write_into(folder.path, "{}", &path), 0);
    EXPECT_EQ(path, folder.path + "/" + stamped + "-4.json");
    EXPECT_EQ(folder.read(stamped + "-4.json"), "{}");
    EXPECT_EQ(folder.read(stamped + ".json"), "an earlier result");
    EXPECT_EQ(elsewhere.read("victim"), "victim");
    // A file called "nothing" here would mean that the dangling link had been followed.
    EXPECT_EQ(elsewhere.names(), std::set<std::string>{"victim"});
}

TEST(kept_result, a_short_write_fails_and_leaves_no_file)
{
    // A file size limit cuts the write short, as a full disk would.
    const std::string document = sample_result_document();
    scratch_folder folder;
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with
    // EFBIG instead.
    auto handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    // Only the soft limit is lowered, so the old value can be set again without privileges. The
    // sample document must be longer than these 1000 bytes for the limit to cut it.
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string path;
    int error = write_into(folder.path, document, &path);
    // The limit covers all files the process writes, so it is lifted before the expectations may
    // have something to report.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, handler);
    EXPECT_EQ(error, EFBIG);
    // The part that did fit under the limit must be removed again, or it could later be taken for
    // a result.
    EXPECT_TRUE(folder.names().empty());
}

TEST(kept_result, falls_back_to_the_next_folder_and_says_how_to_submit)
{
    // The printed command starts with this name, so it is set to a value that differs from the
    // default restored at the end.
    g_program_name = "./kestrun";
    const std::string document = sample_result_document();
    scratch_folder top, cwd;
    top.write("a file", "");
    // The space and the apostrophe force the printed command to quote the path for a shell. Inside
    // single quotes an apostrophe is written '\'': close the quote, add an escaped apostrophe,
    // open it again. A path without such characters is expected unquoted.
    const std::string home = top.path + "/it's home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    const std::string missing = top.path + "/missing";
    // A path below a regular file fails with "Not a directory", which gives the last error text a
    // second reason besides the missing folder.
    const std::string through_file = top.path + "/a file/below";

    const char *service = "http://results.example.org:8080";
    // The cases share their folders and must run in this order: the second one creates the plain
    // name in home, which is why the third one gets "-2".
    struct {
        const char *name;
        std::vector<std::string> folders;
        const char *base_url;
        std::string out, err;
    } cases[] = {
        {"first folder",
         {cwd.path, home},
         service,
         "  Result kept in " + cwd.path + "/" + stamped + ".json\n" +
             "  Submit it later with: ./kestrun --submit " + cwd.path + "/" + stamped + ".json\n",
         ""},
        {"missing folder, then home",
         {missing, home},
         service,
         "  Result kept in " + home + "/" + stamped + ".json\n" +
             "  Submit it later with: ./kestrun --submit '" + top.path + "/it'\\''s home/" +
             stamped + ".json'\n",
         ""},
        // The same command would fail the same way: the lines say what build sends the file.
        {"a build that names no results service",
         {home},
         "http://results.kestrun.invalid",
         "  Result kept in " + home + "/" + stamped + "-2.json\n" +
             "  This build names no results service (http://results.kestrun.invalid never "
             "resolves).\n"
             "  Build kestrun for one with cmake -DKESTRUN_RESULTS_URL=http://HOST[:PORT][/PATH]\n"
             "  and send the file with that build: kestrun --submit '" +
             top.path + "/it'\\''s home/" + stamped + "-2.json'\n",
         ""},
        {"neither",
         {missing, through_file},
         service,
         "",
         "  result not kept: " + missing + ": No such file or directory; " + through_file +
             ": Not a directory\n"},
        {"no folder at all", {}, service, "", "  result not kept: no folder to write it in\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const char *> folders;
        for (const auto &f : c.folders)
            folders.push_back(f.c_str());
        captured out, err;
        // With an empty list the count is 0 and data() may be null, so the pointer must not be
        // read in that case.
        bool kept =
            keep_result_in(folders.data(), static_cast<int>(folders.size()), document.data(),
                           document.size(), when, c.base_url, out.file, err.file);
        // An error text is expected exactly when nothing was kept. Falling back from a missing
        // first folder is therefore silent on err.
        EXPECT_EQ(kept, c.err.empty());
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(err.str(), c.err);
    }
    EXPECT_EQ(cwd.read(stamped + ".json"), document);
    std::string kept_at_home = home + "/" + stamped + ".json";
    EXPECT_EQ(access(kept_at_home.c_str(), F_OK), 0);
    g_program_name = "kestrun";
}

TEST(kept_result, a_build_for_a_name_under_invalid_names_no_results_service)
{
    // Only the last label of the host counts, whatever port or path follows. The second list holds
    // "invalid" as a middle label and as the mere ending of a longer label, and neither makes the
    // name a reserved one.
    for (const char *none : {"http://results.kestrun.invalid", "http://invalid",
                             "http://results.kestrun.invalid:8080/kestrun"})
        EXPECT_FALSE(names_results_service(none)) << none;
    for (const char *some : {"http://results.example.org", "http://127.0.0.1:18083/kestrun",
                             "http://results.invalid.example.org", "http://notinvalid"})
        EXPECT_TRUE(names_results_service(some)) << some;
}

TEST(kept_result, submit_takes_only_a_whole_document_of_this_program)
{
    const std::string document = sample_result_document();
    // Texts with escapes and UTF-8, a negative number and an exponent: still a document.
    system_info info{};
    std::strcpy(info.cpu, "PowerPC \"G4\"\t\\ \xc3\xa9");
    run_result results[test_count];
    // The rate 1e-300 brings the exponent; the negative numbers come from the unmeasured
    // environment, which is written with -1 for two of its members.
    for (auto &r : results)
        r = {1e-300, 18446744073709551615ull, 0.25, 3, 2};
    system_environment environment = environment_not_measured;
    static char varied[result_document_capacity];
    int varied_length =
        build_result_document(&info, results, results, results, results, 7, &environment, varied);
    ASSERT_GT(varied_length, 0);

    std::string renamed = document;
    // Both names are 9 characters long with their quotes, so the text stays valid JSON of the same
    // size and only the member's name is wrong.
    renamed.replace(renamed.find("\"repeats\""), 9, "\"repeatz\"");
    std::string one_test_less = document;
    std::size_t second = one_test_less.find(",{\"id\":\"wide_integer\"");
    // Cuts from the comma before the second test to the comma before the third, which leaves valid
    // JSON with one test fewer. The search starts at second + 1, since from second it would find
    // the same comma and erase nothing.
    one_test_less.erase(second, one_test_less.find(",{\"id\":", second + 1) - second);
    std::string spaced = document;
    spaced.insert(spaced.find(':') + 1, " ");

    // "Cut short" is reserved for bytes that a real document could begin with; anything else is no
    // document, even if it also ends early. The cut at 15 falls inside a number because
    // "duration_ms": takes 14 characters, which leaves one digit. The nested text stays below the
    // size limit, so its 100000 brackets do reach the content check. The NUL case passes its
    // length, 11, as the string would otherwise end at the NUL.
    struct {
        const char *name;
        std::string bytes;
        const char *problem; // nullptr: a document
    } cases[] = {
        {"document", document, nullptr},
        {"other texts and figures", std::string(varied, static_cast<std::size_t>(varied_length)),
         nullptr},
        {"empty", "", "it is empty"},
        {"larger than the buffer", std::string(result_document_capacity, 'x'),
         "it is larger than a result document (at most 131071 bytes)"},
        {"the largest size, not JSON", std::string(result_document_capacity - 1, 'x'),
         "it is not a kestrun result document"},
        {"last byte missing", document.substr(0, document.size() - 1),
         "the document in it is cut short"},
        {"cut in the middle", document.substr(0, document.size() / 2),
         "the document in it is cut short"},
        {"cut inside a number", document.substr(0, document.find("\"duration_ms\":") + 15),
         "the document in it is cut short"},
        {"a line end after it", document + "\n", "bytes follow the end of the document"},
        {"twice", document + document, "bytes follow the end of the document"},
        {"empty object", "{}", "it is not a kestrun result document"},
        {"cut short, but not a document's beginning", "{\"model\":\"x\",",
         "it is not a kestrun result document"},
        {"a member renamed", renamed, "it is not a kestrun result document"},
        {"a test missing", one_test_less, "it is not a kestrun result document"},
        {"white space", spaced, "it is not a kestrun result document"},
        {"plain text", "hello\n", "it is not a kestrun result document"},
        {"deep nesting", "{\"cpu\":" + std::string(100000, '['),
         "it is not a kestrun result document"},
        {"a NUL byte in a text", std::string("{\"cpu\":\"a\0b", 11) + document.substr(11),
         "it is not a kestrun result document"},
    };
    scratch_folder folder;
    static kept_result kept;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        folder.write("result.json", c.bytes);
        char problem[256] = "";
        bool loaded = load_kept_result((folder.path + "/result.json").c_str(), &kept, problem,
                                       sizeof problem);
        EXPECT_EQ(loaded, c.problem == nullptr);
        EXPECT_STREQ(problem, c.problem ? c.problem : "");
        if (loaded) {
            EXPECT_EQ(std::string(kept.document, static_cast<std::size_t>(kept.length)), c.bytes);
            // The loader adds the NUL itself, so the document can also be used as a C string;
            // length does not count it.
            EXPECT_EQ(kept.document[kept.length], '\0');
        }
    }

    // What cannot be read as a file at all.
    folder.write("plain", document);
    // Nothing opens this pipe for writing, so an ordinary blocking open for reading would wait
    // forever and hang the test.
    ASSERT_EQ(mkfifo((folder.path + "/fifo").c_str(), 0644), 0);
    struct {
        std::string path;
        std::string problem;
    } unreadable[] = {
        {folder.path + "/missing.json", "cannot read it: No such file or directory"},
        {folder.path + "/plain/below.json", "cannot read it: Not a directory"},
        {folder.path, "it is a folder"},
        {folder.path + "/fifo", "it is not a regular file"},
    };
    for (const auto &u : unreadable) {
        SCOPED_TRACE(u.path);
        char problem[256] = "";
        EXPECT_FALSE(load_kept_result(u.path.c_str(), &kept, problem, sizeof problem));
        EXPECT_EQ(problem, u.problem);
    }
    // Root may read a file whatever its mode, so the refusal can be seen only by other users. The
    // file holds a good document, which leaves its mode as the sole reason to fail.
    if (geteuid() != 0) {
        ASSERT_EQ(chmod((folder.path + "/plain").c_str(), 0), 0);
        char problem[256] = "";
        EXPECT_FALSE(
            load_kept_result((folder.path + "/plain").c_str(), &kept, problem, sizeof problem));
        EXPECT_STREQ(problem, "cannot read it: Permission denied");
    }
}
