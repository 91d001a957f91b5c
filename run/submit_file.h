#pragma once

#include <cstdio>

// --submit FILE sends a kept result. Its exit statuses: 0 when the service took the document and
// linked it; 1 when FILE is not a readable result document (nothing is sent), as for a bad option;
// submit_not_uploaded when the document was not uploaded (the answer was no, or the upload failed
// or was not linked), so that a script can tell "try again later" from "this file is no good".
inline constexpr int submit_not_uploaded = 3;

// Checks the kept file, shows what it holds, asks as a run does (upload mode 0) or not (1), posts
// it to the built-in results service and prints the outcome. The file is never changed.
int kestrun_submit(const char *path, int upload_mode);

// The same for the service at `base_url`, asking on `out` and reading the answer from `in`.
int submit_kept_result(const char *path, int upload_mode, const char *base_url, int timeout_ms,
                       std::FILE *in, std::FILE *out, std::FILE *err);
