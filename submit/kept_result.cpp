/*
 * Keeps a result document on disk and reads it back for a later upload. Keeping goes from
 * keep_result, which picks the folders, through keep_result_in to write_kept_result, and the first
 * folder that works ends the search. Reading goes through load_kept_result, which bounds the size
 * and lets check_result_document reduce the text to its shape and compare that with the shape of a
 * freshly rendered document. The reading functions share one shape_reader and stop at the first
 * byte that does not fit.
 */
#include "submit/kept_result.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "harness/catalogue.h"
#include "submit/upload.h"

const char *g_program_name = "kestrun";

namespace {

// Returns 0 or an errno value. A write may take fewer bytes than asked, so the loop continues
// after those accepted: if 4096 of 5000 bytes go out first, the next call gets the other 904.
int write_whole(int fd, const char *bytes, std::size_t length)
{
    std::size_t written = 0;
    while (written < length) {
        ssize_t result = write(fd, bytes + written, length - written);
        if (result > 0) {
            written += static_cast<std::size_t>(result);
            continue;
        }
        // A signal arrived before any byte was written; the same bytes are tried again.
        if (result < 0 && errno == EINTR)
            continue;
        // A result of 0 sets no errno, so EIO reports it; retrying could loop forever.
        return result < 0 ? errno : EIO;
    }
    return 0;
}

// The text as one word for a POSIX shell: as it is when nothing in it is special, otherwise in
// single quotes.
std::string shell_word(const char *text)
{
    // Empty text is not plain: it must become a pair of quotes, or the shell would see no word.
    bool plain = *text != '\0';
    for (const char *p = text; *p && plain; ++p) {
        char c = *p;
        plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("/._+,:@%=-", c) != nullptr;
    }
    if (plain)
        return text;
    // A single quote cannot be escaped inside single quotes, so each one closes the quoting, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (const char *p = text; *p; ++p)
        quoted += *p == '\'' ? std::string("'\\''") : std::string(1, *p);
    return quoted + "'";
}

} // namespace

int write_kept_result(const char *folder, const char *document, std::size_t length, std::time_t now,
                      char *path, std::size_t path_capacity)
{
    // The stamp is in UTC, so the name does not depend on the time zone; time 0 gives
    // 19700101T000000Z.
    std::tm utc{};
    char stamp[32];
    if (gmtime_r(&now, &utc) == nullptr ||
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc) == 0)
        return EINVAL;
    std::size_t folder_length = std::strlen(folder);
    const char *separator = folder_length > 0 && folder[folder_length - 1] == '/' ? "" : "/";
    // Two runs in the same second, or a name taken by something else: the next number.
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        // The first name has no number, the second ends in -2 and the last one tried in -1000; if
        // all are taken the result is EEXIST.
        int needed = attempt == 1
                         ? std::snprintf(path, path_capacity, "%s%skestrun-result-%s.json", folder,
                                         separator, stamp)
                         : std::snprintf(path, path_capacity, "%s%skestrun-result-%s-%d.json",
                                         folder, separator, stamp, attempt);
        // snprintf returns the length it needed, so a value equal to the capacity already means
        // that the path was cut, and a cut path must not be opened.
        if (needed < 0 || static_cast<std::size_t>(needed) >= path_capacity)
            return ENAMETOOLONG;
        // O_EXCL refuses every name that exists, a symlink included, whether it leads anywhere or
        // not: nothing but a new file is ever written.
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            // Only a taken name is worth another attempt. A missing folder or a denied permission
            // would fail the same way for every number.
            if (errno == EEXIST)
                continue;
            return errno;
        }
        int error = write_whole(fd, document, length);
        // The file may be the only copy of minutes of measuring: on disk before it is announced.
        if (error == 0 && fsync(fd) != 0)
            error = errno;
        // close can report a write error that came late, so it counts too, but it does not replace
        // an earlier error.
        if (close(fd) != 0 && error == 0)
            error = errno;
        if (error != 0)
            unlink(path);
        return error;
    }
    return EEXIST;
}

// The test is on the end of the host, dot included: results.kestrun.invalid has 23 characters and
// its last 8 are .invalid, so it names no service, while notinvalid does. The bare host invalid
// needs its own comparison because it has no dot.
bool names_results_service(const char *base_url)
{
    upload_endpoint endpoint;
    split_results_url(base_url, &endpoint);
    const std::string host = endpoint.host;
    const std::string reserved = ".invalid";
    return host != "invalid" &&
           !(host.size() > reserved.size() &&
             host.compare(host.size() - reserved.size(), reserved.size(), reserved) == 0);
}

void print_how_to_submit(std::FILE *out, const char *path, const char *base_url)
{
    if (names_results_service(base_url)) {
        std::fprintf(out, "  Submit it later with: %s --submit %s\n",
                     shell_word(g_program_name).c_str(), shell_word(path).c_str());
        return;
    }
    std::fprintf(out, "  This build names no results service (%s never resolves).\n", base_url);
    std::fprintf(
        out,
        "  Build kestrun for one with cmake -DKESTRUN_RESULTS_URL=http://HOST[:PORT][/PATH]\n");
    std::fprintf(out, "  and send the file with that build: kestrun --submit %s\n",
                 shell_word(path).c_str());
}

bool keep_result_in(const char *const *folders, int folder_count, const char *document,
                    std::size_t length, std::time_t now, const char *base_url, std::FILE *out,
                    std::FILE *err)
{
    std::string failures;
    for (int i = 0; i < folder_count; ++i) {
        // Holds the longest folder getcwd can give keep_result, 4095 characters, plus at most 42
        // for the slash and file name and one for the NUL. A longer HOME ends in ENAMETOOLONG.
        char path[4200];
        int error = write_kept_result(folders[i], document, length, now, path, sizeof path);
        if (error == 0) {
            std::fprintf(out, "  Result kept in %s\n", path);
            print_how_to_submit(out, path, base_url);
            std::fflush(out);
            return true;
        }
        // Failures are collected and printed only when every folder has failed, so a success in
        // the second folder does not mention the first.
        failures +=
            (failures.empty() ? "" : "; ") + std::string(folders[i]) + ": " + std::strerror(error);
    }
    std::fprintf(err, "  result not kept: %s\n",
                 failures.empty() ? "no folder to write it in" : failures.c_str());
    std::fflush(err);
    return false;
}

bool keep_result(const char *document, std::size_t length, const char *base_url)
{
    char current[4096];
    const char *folders[2];
    int folder_count = 0;
    // If getcwd fails, for example because the path is longer than the buffer, a dot still names
    // the current folder.
    folders[folder_count++] = getcwd(current, sizeof current) != nullptr ? current : ".";
    const char *home = std::getenv("HOME");
    // HOME is left out when unset or empty, and when it is the same text as the first folder,
    // where the write has just failed.
    if (home != nullptr && home[0] != '\0' && std::strcmp(home, folders[0]) != 0)
        folders[folder_count++] = home;
    return keep_result_in(folders, folder_count, document, length, std::time(nullptr), base_url,
                          stdout, stderr);
}

namespace {

// Reduces a JSON text written as this program writes it (no white space anywhere) to its shape:
// brackets, braces, commas and member names kept, every string value "" and every number 0.
// Anything that is not such JSON stops the reading.
struct shape_reader {
    // The next unread byte. It only moves forward and never passes end, so the text needs no
    // terminating NUL.
    const char *p;
    const char *end;
    std::string shape;
    bool ran_out = false; // the text ended where more was needed
};

// A document nests five deep; anything much deeper is not one, and must not exhaust the stack.
constexpr int max_depth = 8;

// For places where another byte is required: reaching the end here sets ran_out, which later tells
// a cut-short document from a wrong one. Where the text may properly end, the readers compare p
// with end themselves.
bool at_end(shape_reader &r)
{
    if (r.p < r.end)
        return false;
    r.ran_out = true;
    return true;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Expects p at the opening quote and leaves it after the closing one. If text is given, the
// content is appended with its escapes undecoded, so member names compare byte for byte; a null
// text only checks the string.
bool read_string(shape_reader &r, std::string *text)
{
    ++r.p; // the opening quote
    for (;;) {
        if (at_end(r))
            return false;
        auto c = static_cast<unsigned char>(*r.p);
        if (c == '"') {
            ++r.p;
            return true;
        }
        if (c < 0x20)
            return false;
        if (c == '\\') {
            if (text)
                *text += '\\';
            ++r.p;
            if (at_end(r))
                return false;
            c = static_cast<unsigned char>(*r.p);
            if (c == 'u') {
                // Each pass stores the character in c and then fetches and checks the next, so the
                // fourth hex digit is still in c after the loop and is stored by the common code
                // below.
                for (int i = 0; i < 4; ++i) {
                    if (text)
                        *text += static_cast<char>(c);
                    ++r.p;
                    if (at_end(r))
                        return false;
                    c = static_cast<unsigned char>(*r.p);
                    // strchr also matches the terminating NUL of its list, so a zero byte must be
                    // refused separately.
                    if (!std::strchr("0123456789abcdefABCDEF", c) || c == 0)
                        return false;
                }
            } else if (c == 0 || !std::strchr("\"\\/bfnrt", c)) {
                return false;
            }
        }
        if (text)
            *text += static_cast<char>(c);
        ++r.p;
    }
}

// One or more digits.
bool read_digits(shape_reader &r)
{
    if (at_end(r) || !is_digit(*r.p))
        return false;
    while (r.p < r.end && is_digit(*r.p))
        ++r.p;
    return true;
}

// Accepts JSON numbers such as -12.5e+3 and refuses 1. or a lone minus sign.
bool read_number(shape_reader &r)
{
    if (*r.p == '-')
        ++r.p;
    if (at_end(r))
        return false;
    // A leading zero stands alone. In 012 the number ends after the 0, and read_container then
    // fails on the 1, where it needs a comma or a closing bracket.
    if (*r.p == '0')
        ++r.p;
    else if (!read_digits(r))
        return false;
    if (r.p < r.end && *r.p == '.') {
        ++r.p;
        if (!read_digits(r))
            return false;
    }
    if (r.p < r.end && (*r.p == 'e' || *r.p == 'E')) {
        ++r.p;
        if (!at_end(r) && (*r.p == '+' || *r.p == '-'))
            ++r.p;
        if (!read_digits(r))
            return false;
    }
    r.shape += '0';
    return true;
}

bool read_value(shape_reader &r, int depth);

// An object or array from its opening character; `members` tells which.
bool read_container(shape_reader &r, int depth, bool members)
{
    const char close = members ? '}' : ']';
    r.shape += *r.p++;
    if (at_end(r))
        return false;
    // This is the one place where a container may close without a value before it; after a comma
    // another value is required, so [1,] fails.
    if (*r.p == close) {
        r.shape += *r.p++;
        return true;
    }
    for (;;) {
        if (members) {
            std::string name;
            if (at_end(r) || *r.p != '"' || !read_string(r, &name))
                return false;
            r.shape += '"' + name + "\":";
            if (at_end(r) || *r.p != ':')
                return false;
            ++r.p;
        }
        if (!read_value(r, depth) || at_end(r))
            return false;
        if (*r.p == close) {
            r.shape += *r.p++;
            return true;
        }
        if (*r.p != ',')
            return false;
        r.shape += *r.p++;
    }
}

bool read_value(shape_reader &r, int depth)
{
    // depth is the number of containers already open. The numbers of a test's multicore object are
    // read at depth 5, well inside the limit.
    if (at_end(r) || depth == max_depth)
        return false;
    char c = *r.p;
    if (c == '{' || c == '[')
        return read_container(r, depth + 1, c == '{');
    if (c == '"') {
        if (!read_string(r, nullptr))
            return false;
        r.shape += "\"\"";
        return true;
    }
    if (c == '-' || is_digit(c))
        return read_number(r);
    // true, false and null end here too, as the renderer writes none of them.
    return false;
}

// The shape of the document this program renders, from the renderer itself.
const std::string &document_shape()
{
    // Built on the first call and then reused. As the names come from the renderer, changing a
    // member there also changes which files are accepted: files kept with the old members are then
    // refused.
    static const std::string shape = [] {
        system_info info{};
        run_result results[test_count];
        // The values themselves do not matter, but they must be finite: nan or inf is not a JSON
        // number and would stop the reading.
        for (auto &r : results)
            r = {1.0, 1, 1.0, 1, 1};
        static char buffer[result_document_capacity];
        int length = build_result_document(&info, results, results, results, results, 1,
                                           &environment_not_measured, buffer);
        shape_reader r{buffer, buffer + (length > 0 ? length : 0), {}};
        read_value(r, 0);
        return r.shape;
    }();
    return shape;
}

enum class document_check { document, truncated, trailing_bytes, not_a_document };

// Compares the text's shape with the program's own document: a cut-short document still has the
// shape of a document's beginning.
document_check check_result_document(const char *text, std::size_t length)
{
    const std::string &expected = document_shape();
    shape_reader r{text, text + length, {}};
    if (length == 0 || text[0] != '{' || !read_value(r, 0)) {
        // Running out of text is not enough to be called truncated. The text {"x": also ends
        // early, but its shape is not how a document begins.
        bool beginning = expected.compare(0, r.shape.size(), r.shape) == 0;
        return r.ran_out && length > 0 && beginning ? document_check::truncated
                                                    : document_check::not_a_document;
    }
    // Equal shapes mean the same members in the same order and the same number of tests; the
    // values are not compared.
    if (r.shape != expected)
        return document_check::not_a_document;
    // Even a single line break after the last brace counts as trailing bytes.
    return r.p == r.end ? document_check::document : document_check::trailing_bytes;
}

} // namespace

// On failure kept may already be partly overwritten, so its content counts only after true.
bool load_kept_result(const char *path, kept_result *kept, char *problem,
                      std::size_t problem_capacity)
{
    // O_NONBLOCK: a FIFO must not hold the program before it is found not to be a file.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        std::snprintf(problem, problem_capacity, "cannot read it: %s", std::strerror(errno));
        return false;
    }
    struct stat facts {};
    bool failed = false;
    // The open descriptor is examined, not the path, so the checks apply to the very file that is
    // read.
    if (fstat(fd, &facts) != 0 || S_ISDIR(facts.st_mode) || !S_ISREG(facts.st_mode)) {
        failed = true;
        std::snprintf(problem, problem_capacity, "%s",
                      S_ISDIR(facts.st_mode) ? "it is a folder" : "it is not a regular file");
    }
    // Read one byte more than a document may have, to tell a document from a larger file.
    std::size_t total = 0;
    while (!failed && total < sizeof kept->document) {
        ssize_t got = read(fd, kept->document + total, sizeof kept->document - total);
        if (got > 0) {
            total += static_cast<std::size_t>(got);
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            failed = true;
            std::snprintf(problem, problem_capacity, "cannot read it: %s", std::strerror(errno));
        }
    }
    close(fd);
    if (failed)
        return false;
    if (total == 0) {
        std::snprintf(problem, problem_capacity, "it is empty");
        return false;
    }
    // A full array means the file is too large: 131071 bytes pass this test and 131072 do not. It
    // also leaves room for the NUL added below.
    if (total >= sizeof kept->document) {
        std::snprintf(problem, problem_capacity,
                      "it is larger than a result document (at most %zu bytes)",
                      sizeof kept->document - 1);
        return false;
    }
    kept->document[total] = '\0';
    kept->length = static_cast<int>(total);
    kept->modified = facts.st_mtime;
    switch (check_result_document(kept->document, total)) {
    case document_check::document:
        return true;
    case document_check::truncated:
        std::snprintf(problem, problem_capacity, "the document in it is cut short");
        return false;
    case document_check::trailing_bytes:
        std::snprintf(problem, problem_capacity, "bytes follow the end of the document");
        return false;
    case document_check::not_a_document:
        break;
    }
    std::snprintf(problem, problem_capacity, "it is not a kestrun result document");
    return false;
}
