/*
 * Makes up a run and lets the program's own build_result_document turn it into text. Each row's
 * measurements are derived from the test table, so its iterations, threads, seconds and rate
 * agree; the checksums are plain counters, not the outcome of work.
 */
#include "documents.h"

#include <algorithm>
#include <cstring>

#include "harness/catalogue.h"
#include "harness/runner.h"
#include "submit/result_document.h"

namespace {

run_result made_up(int row, std::int32_t threads, double seconds, std::uint64_t checksum)
{
    const test_def &t = tests[row];
    run_result r{};
    r.iterations = t.start_iterations + static_cast<std::uint64_t>(row);
    r.threads = threads;
    r.seconds = seconds;
    r.checksum = checksum;
    // In millions of work units a second over all threads. With 2 threads and 2.0 seconds the two
    // cancel, leaving iterations × work_per_iteration / 1e6.
    r.rate = static_cast<double>(threads) * static_cast<double>(r.iterations) *
             t.work_per_iteration / seconds / 1e6;
    return r;
}

} // namespace

system_info sample_machine(const char *cpu, long threads)
{
    system_info info{};
    // The last byte is left alone and is already zero, so a name too long for the field is cut but
    // still terminated.
    std::strncpy(info.cpu, cpu, sizeof info.cpu - 1);
    std::strcpy(info.model, "PowerMac10,2");
    std::strcpy(info.operating_system, "Debian GNU/Linux 12 (bookworm)");
    std::strcpy(info.compiler, "GCC 13.3.0");
    std::strcpy(info.kernel, "Linux 6.1.0-32-powerpc");
    info.cpu_cores = info.cpu_threads = threads;
    info.memory_mb = 1024;
    info.l1_cache_kb = 64;
    info.l2_cache_kb = 512;
    info.l3_cache_kb = 1;
    return info;
}

std::string made_up_document(const char *cpu, std::uint64_t duration_ms,
                             const system_environment &environment)
{
    run_result multicore[test_count], singlecore[test_count];
    for (int i = 0; i < test_count; ++i) {
        multicore[i] = made_up(i, 2, 2.0, made_up_top_checksum - static_cast<std::uint64_t>(i));
        singlecore[i] = made_up(i, 1, 0.4375, static_cast<std::uint64_t>(i));
    }
    // Another duration is another run: its work differs too, in its first checksum.
    run_result raw_multicore[test_count];
    std::copy(multicore, multicore + test_count, raw_multicore);
    // 80000 changes nothing and 80001 lowers the checksum by one; 79999 wraps it around to 0, as
    // unsigned arithmetic allows.
    raw_multicore[0].checksum -= duration_ms - 80000;
    const system_info info = sample_machine(cpu, 2);
    std::string buffer(result_document_capacity, '\0');
    const int length = build_result_document(&info, raw_multicore, singlecore, multicore,
                                             singlecore, duration_ms, &environment, buffer.data());
    // A length of zero or less gives an empty string, not a buffer full of zero bytes.
    buffer.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return buffer;
}
