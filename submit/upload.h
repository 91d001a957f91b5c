#pragma once

#include <cstdint>

#include "harness/runner.h"
#include "sysinfo/background.h"

// Splits the built-in base URL into host, port and path prefix, renders the result document, posts
// it and prints the outcome (success on standard output, failures on standard error).
void upload_results(const system_info *info, const run_result *raw_multicore,
                    const run_result *raw_singlecore, const run_result *real_multicore,
                    const run_result *real_singlecore, std::uint64_t duration_ms,
                    const system_environment *environment);
