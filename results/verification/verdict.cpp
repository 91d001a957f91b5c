/*
 * Turns verdict states into their stored names and back; the reverse lookup compares against the
 * forward one, so each spelling is kept in one switch only.
 */
#include "results/verification/verdict.h"

const char *const verified_meaning =
    "the work of every row was recomputed and matches; speed and machine description are as the "
    "machine reported them";

namespace {
// The states verify_state_named searches: one left out here would read back as pending.
constexpr verify_state states[] = {verify_state::pending, verify_state::verified,
                                   verify_state::rejected, verify_state::unverifiable};
}

const char *verify_state_name(verify_state state)
{
    switch (state) {
    case verify_state::verified:
        return "verified";
    case verify_state::rejected:
        return "rejected";
    case verify_state::unverifiable:
        return "unverifiable";
    case verify_state::pending:
        break;
    }
    return "pending";
}

verify_state verify_state_named(const std::string &name)
{
    for (verify_state s : states)
        if (name == verify_state_name(s))
            return s;
    // An unknown or empty name falls through to here.
    return verify_state::pending;
}
