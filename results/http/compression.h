#pragma once

#include <cstddef>
#include <string_view>

#include <httplib.h>

// Answers compressed with gzip for the clients that accept it, every answer in this one place.
//
// cpp-httplib as Debian builds it (with zlib and Brotli) would compress by itself: Brotli first
// for any client that names it, at Brotli's slowest setting (about a megabyte a second of
// processor time, so a browser asking for a large page holds a thread for a second), text/*
// types only, and without Vary. The server therefore takes Accept-Encoding off every request
// before the library reads it (guarded_server::serve) and compresses the answer here, after its
// handler, at a level that costs a few milliseconds for the largest page.

// Bodies smaller than this go as they are: their headers outweigh what gzip saves.
inline constexpr std::size_t compress_min_bytes = 1024;

// Whether an Accept-Encoding value accepts gzip: gzip (or x-gzip) named with a weight above 0,
// or "*" with a weight above 0 where gzip is not named.
bool accepts_gzip(std::string_view accept_encoding);

// Compresses the body of an answer of a textual type (HTML, CSS, CSV, JSON) of at least
// compress_min_bytes when `gzip`; every answer of such a type says Vary: Accept-Encoding,
// compressed or not, so that a shared cache keeps the two apart. A failure of zlib leaves the
// answer as it is.
void compress_answer(bool gzip, httplib::Response &res);
