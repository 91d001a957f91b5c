#include "workloads/compress.h"

#include "harness/workspace.h"
#include "workloads/inputs.h"
#include "workloads/kernels/kernels.h"
#include "workloads/workloads.h"

// One iteration is one pass over the whole corpus; the checksum is the sum of the estimates.
std::uint64_t run_compress(std::uint64_t iterations, workspace *ws)
{
    const std::uint8_t *corpus = g_corpus;
    std::uint32_t *table = ws->compress_work;
    std::uint64_t sum = 0;
    if (g_c_backend == 0) {
        for (std::uint64_t i = 0; i < iterations; ++i) {
            sum += kr_compress(corpus, corpus_bytes, table);
        }
    } else {
        for (std::uint64_t i = 0; i < iterations; ++i) {
            sum += compress_pass(corpus, corpus_bytes, table);
        }
    }
    return sum;
}
