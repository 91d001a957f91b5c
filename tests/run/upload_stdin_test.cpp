// The upload question answered through real descriptors: a closed one, /dev/null, an empty pipe
// and a pipe carrying a 1 MiB line (more than a pipe holds, so the writer is still blocked while
// the answer is read).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

#include "run/console.h"

namespace {

const char *const url = "http://example.invalid";
const std::string question = "  Upload this result to http://example.invalid? [y/N] ";
const std::string refused = "  Result was not uploaded.\n";

struct decision {
    bool upload;
    std::string printed;
};

decision decide_from(std::FILE *in)
{
    std::FILE *out = std::tmpfile();
    decision d{decide_upload(0, url, in, out), {}};
    std::rewind(out);
    for (int c; (c = std::fgetc(out)) != EOF;)
        d.printed += static_cast<char>(c);
    std::fclose(out);
    return d;
}

TEST(upload_stdin, closed_descriptor_means_no)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    std::FILE *in = fdopen(fds[0], "r");
    ASSERT_NE(in, nullptr);
    close(fds[0]); // the stream's descriptor is gone: its reads fail with EBADF
    const decision d = decide_from(in);
    EXPECT_FALSE(d.upload);
    EXPECT_EQ(d.printed, question + refused);
    std::fclose(in);
}

TEST(upload_stdin, dev_null_and_empty_pipe_mean_no)
{
    std::FILE *null_in = std::fopen("/dev/null", "r");
    ASSERT_NE(null_in, nullptr);
    const decision from_null = decide_from(null_in);
    std::fclose(null_in);
    EXPECT_FALSE(from_null.upload);
    EXPECT_EQ(from_null.printed, question + refused);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    std::FILE *pipe_in = fdopen(fds[0], "r");
    const decision from_pipe = decide_from(pipe_in);
    std::fclose(pipe_in);
    EXPECT_FALSE(from_pipe.upload);
    EXPECT_EQ(from_pipe.printed, question + refused);
}

TEST(upload_stdin, one_mebibyte_line_is_judged_by_its_first_character)
{
    for (char first : {'n', 'y', 'Y', ' '}) {
        SCOPED_TRACE(std::string("line of '") + first + "'");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const std::string line = std::string(1, first) + std::string(1048575, 'y') + "\n";
        std::thread writer([&] {
            std::size_t sent = 0;
            while (sent < line.size()) {
                const ssize_t n = write(fds[1], line.data() + sent, line.size() - sent);
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t>(n);
            }
            close(fds[1]);
        });
        std::FILE *in = fdopen(fds[0], "r");
        const decision d = decide_from(in);
        // Drain the rest so that the writer finishes; the answer consumed only a short prefix.
        std::size_t rest = 0;
        while (std::fgetc(in) != EOF)
            ++rest;
        writer.join();
        std::fclose(in);

        const bool yes = first == 'y' || first == 'Y';
        EXPECT_EQ(d.upload, yes);
        EXPECT_EQ(d.printed, question + (yes ? "" : refused));
        EXPECT_GE(rest, line.size() - 16);
    }
}

} // namespace
