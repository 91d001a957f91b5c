#pragma once

#include <cstdint>
#include <cstdio>

#include "harness/runner.h"
#include "submit/kept_result.h"
#include "sysinfo/system_info.h"

// Everything a run prints on standard output apart from the background check, the preparation
// notice and the upload client. Each function writes to `out` and flushes where the user must see
// the text before a long operation.

// Banner, machine description, table header and rule; ends with a flush.
void print_header(std::FILE *out, const system_info &info);
// The 76-character table rule.
void print_table_rule(std::FILE *out);
// backend 0: the RAW title, 1: the REAL title.
void print_suite_title(std::FILE *out, int backend);
// The name cell of a row, flushed before the test runs.
void print_name_cell(std::FILE *out, const test_def &t);
// The rest of the row from the multi-thread (m) and single-thread (s) results, then the two
// verbose lines when asked; flushed.
void print_row_rest(std::FILE *out, const test_def &t, const run_result &m, const run_result &s,
                    int verbose, std::int32_t ncores);
// The total line and the empty line after it, flushed.
void print_total(std::FILE *out, std::uint64_t duration_ms);

// Upload decision for upload mode 0 (ask), 1 (upload) or 2 (don't): asks on `out` and reads the
// answer from `in` when asked; prints the not-uploaded line when the answer is no.
bool decide_upload(int upload_mode, const char *base_url, std::FILE *in, std::FILE *out);

// What --submit is about to send: the file, the processor and model the document names, when the
// file was written and its size; then an empty line.
void print_kept_summary(std::FILE *out, const char *path, const kept_result &kept);
