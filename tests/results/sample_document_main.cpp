// Writes a result document with correct checksums (small counts) to the file named by its
// argument, for the whole-program tests and benchmarks of the service; with --runs, the measured
// runs behind it instead, which the tests of a build then read rather than measure again.
#include <cstdio>
#include <cstring>

#include "sample_runs.h"

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) {
        if (!save_sample_runs(argv[2])) {
            std::perror(argv[2]);
            return 1;
        }
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: results_sample_document [--runs] OUTPUT_FILE\n");
        return 1;
    }
    const std::string document = sample_document();
    std::FILE *out = std::fopen(argv[1], "wb");
    if (out == nullptr ||
        std::fwrite(document.data(), 1, document.size(), out) != document.size() ||
        std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
