/*
 * Renders a complete result document from fixed figures, so that tests can examine its text
 * without running a benchmark. The one results array is passed for all four result arguments.
 */
#pragma once

#include <cstring>
#include <string>

#include "harness/catalogue.h"
#include "submit/result_document.h"

// A whole result document as the program renders it, from small made-up figures.
inline std::string sample_result_document()
{
    system_info info{};
    std::strcpy(info.cpu, "PowerPC 7447A");
    std::strcpy(info.model, "PowerMac10,1");
    std::strcpy(info.operating_system, "Linux");
    std::strcpy(info.compiler, "GCC 13.3.0");
    std::strcpy(info.kernel, "Linux 6.1");
    info.cpu_cores = info.cpu_threads = info.memory_mb = 1;
    info.l1_cache_kb = info.l2_cache_kb = info.l3_cache_kb = 1;
    run_result results[test_count];
    for (int i = 0; i < test_count; ++i)
        results[i] = {1.5 * i, std::uint64_t(i), 0.5, std::uint64_t(i + 1), 1};
    static char buffer[result_document_capacity];
    int length = build_result_document(&info, results, results, results, results, 4321,
                                       &environment_not_measured, buffer);
    // The text is copied out of the static buffer, which the next call reuses; a length of zero or
    // less gives an empty string.
    return std::string(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
}
