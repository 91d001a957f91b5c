#pragma once

#include <cstdint>
#include <cstdio>

#include "harness/runner.h"
#include "sysinfo/background.h"

// The results service base URL this program was built with (KESTRUN_RESULTS_URL). It is defined
// alone in its own file, so a test program can link the unchanged code against a local service.
extern const char results_base_url[];

// Splits the built-in base URL into host, port and path prefix, renders the result document, posts
// it and prints the outcome (success on standard output, failures on standard error). A document
// the service did not take is kept in a file (submit/kept_result.h).
void upload_results(const system_info *info, const run_result *raw_multicore,
                    const run_result *raw_singlecore, const run_result *real_multicore,
                    const run_result *real_singlecore, std::uint64_t duration_ms,
                    const system_environment *environment);

// Where the document goes: "host:port" is the Host header, path the request target.
struct upload_endpoint {
    char host[256];
    char port[16];
    char path[512];
};

// "http://host[:port][/prefix]" into its parts; the port defaults to "80", and the prefix (without
// trailing slashes) goes in front of "/api/v1/submissions". Over-long parts are cut.
void split_results_url(const char *url, upload_endpoint *endpoint);

// How an upload ended: the service never took the document (no 2xx answer, or nothing could be
// exchanged), took it without a usable result link, or took it and linked it.
enum class upload_outcome { not_delivered, accepted, linked };

// Posts `document` (`length` bytes) to the endpoint and prints the outcome, success lines on
// standard output and failures on standard error (or on `out` and `err`). Connecting, sending and
// receiving each give up after `timeout_ms` without progress.
upload_outcome upload_document(const upload_endpoint *endpoint, int timeout_ms,
                               const char *document, int length);
upload_outcome upload_document(std::FILE *out, std::FILE *err, const upload_endpoint *endpoint,
                               int timeout_ms, const char *document, int length);

inline constexpr int upload_timeout_ms = 30000;
inline constexpr int upload_answer_capacity = 4096;

// What the service's answer means: the status, the body, and the lines to print, all on
// standard output (accepted and linked) or the single one on standard error.
struct upload_report {
    int status;
    char body[2048];
    bool success;
    int line_count;
    char lines[4][1100];
};

// Interprets the received answer text (at most 4095 bytes, NUL-terminated). Network text that is
// printed has its control bytes replaced by "?".
void interpret_upload_answer(const char *answer, upload_report *report);

// Finds the string member `key` in a JSON text and copies its value into `out` (1024 bytes).
// True only for a terminated, non-empty value of at most 1023 characters.
bool json_string_field(const char *body, const char *key, char *out);
