// Writes a result document with correct checksums (small counts) to the file named by its
// argument, for the whole-program tests and benchmarks of the service.
#include <cstdio>

#include "sample_runs.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: results_sample_document OUTPUT_FILE\n");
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
