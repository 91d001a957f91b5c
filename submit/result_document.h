#pragma once

#include <cstddef>
#include <cstdint>

#include "harness/runner.h"
#include "sysinfo/background.h"

// The workload suite every document names: results are only comparable within one suite.
inline constexpr char workload_suite_name[] = "kestrun-cpu-v2";

// The document buffer; its size also bounds the document (terminating NUL included).
inline constexpr std::size_t result_document_capacity = 131072;

// Renders the one-line JSON result document into `buffer` (result_document_capacity bytes) and
// returns its length, or -1 if it does not fit.
int build_result_document(const system_info *info, const run_result *raw_multicore,
                          const run_result *raw_singlecore, const run_result *real_multicore,
                          const run_result *real_singlecore, std::uint64_t duration_ms,
                          const system_environment *environment, char *buffer);

// The same into a buffer of `capacity` bytes; lets the size bound be exercised with small buffers.
int render_result_document(const system_info *info, const run_result *raw_multicore,
                           const run_result *raw_singlecore, const run_result *real_multicore,
                           const run_result *real_singlecore, std::uint64_t duration_ms,
                           const system_environment *environment, char *buffer,
                           std::size_t capacity);

// Appends the eleven test objects of one suite at *length, advancing it past every object that
// fits whole; false as soon as one does not (that object leaves *length unchanged).
bool append_result_tests(char *buffer, std::size_t *length, const run_result *multicore,
                         const run_result *singlecore,
                         std::size_t capacity = result_document_capacity);

// Writes `source` with JSON escapes for quote, backslash, LF, CR and tab, drops the other control
// bytes and copies everything else; stops early rather than overflow `capacity` bytes.
void json_escape(const char *source, char *destination, std::size_t capacity);
