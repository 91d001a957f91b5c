#pragma once

#include <string>

// Where a stored result stands. Only verified results are ranked.
enum class verify_state { pending, verified, rejected, unverifiable };
const char *verify_state_name(verify_state state);
// The state of a stored name; pending for anything else.
verify_state verify_state_named(const std::string &name);

// What "verified" says of a run, wherever it is shown: the work was checked, the speed and the
// machine were not (and cannot be).
extern const char *const verified_meaning;

// The outcome of verifying one document.
struct verdict {
    verify_state state = verify_state::pending;
    std::string kernel; // the extended-instructions kernel that the RAW suite ran, when verified
    std::string row;    // "raw.primes.one": the first measurement that disagrees
    std::string reason;
    double cpu_seconds = 0.0;
};
