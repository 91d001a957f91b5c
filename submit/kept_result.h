#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>

#include "submit/result_document.h"

// A result whose upload did not reach the service is kept in a file, byte for byte the document
// that was posted, so that `kestrun --submit FILE` can send it later.

// The name the program was started under, for the submit command printed with a kept result.
extern const char *g_program_name;

// Writes the document to a new file kestrun-result-<UTC time>.json in `folder` (a numbered name
// if that exists); never follows a symlink or replaces a file. On success returns 0 and puts the
// file's path in `path`; otherwise returns the errno of the step that failed and leaves no file.
int write_kept_result(const char *folder, const char *document, std::size_t length, std::time_t now,
                      char *path, std::size_t path_capacity);

// Tries the folders in order; prints the kept file's path and how to submit it
// (print_how_to_submit) on `out`, or, if no folder took it, one line naming every folder and its
// error on `err`. `base_url` is the results service the program was built for.
bool keep_result_in(const char *const *folders, int folder_count, const char *document,
                    std::size_t length, std::time_t now, const char *base_url, std::FILE *out,
                    std::FILE *err);

// The same in the current folder, then in the home folder ($HOME), on standard output and error.
bool keep_result(const char *document, std::size_t length, const char *base_url);

// Whether a build for `base_url` names a results service: the default, results.kestrun.invalid,
// names none, and no name under .invalid ever resolves.
bool names_results_service(const char *base_url);

// How to send the kept file at `path` later: the submit command of this program, or, from a
// build that names no results service (where that command would fail the same way), that it
// names none and the CMake setting of a build that does, whose --submit sends the file.
void print_how_to_submit(std::FILE *out, const char *path, const char *base_url);

// A kept file read back: the document (NUL-terminated) and what the summary shows of the file.
struct kept_result {
    char document[result_document_capacity];
    int length;
    std::time_t modified;
};

// Reads `path` and checks that it holds exactly one result document of this program: a regular
// file, within the document's size bound, one line of JSON with the members of a document in
// their order and nothing after it. On failure returns false with the reason in `problem`.
bool load_kept_result(const char *path, kept_result *kept, char *problem,
                      std::size_t problem_capacity);
