#pragma once

#include <cstdint>
#include <string>

// A consistent copy of the SQLite database at `from`, made while services write to it: SQLite's
// online backup copies every page in one step, so the copy is one snapshot (in WAL mode the
// writers go on meanwhile). It is written to "<to>.partial", checked (quick_check), made a file
// of its own (no write-ahead log) and only then renamed to `to`, so that `to` is never a partial
// copy. Returns the bytes of the copy; throws database_error with the reason.
std::int64_t backup_sqlite(const std::string &from, const std::string &to);
