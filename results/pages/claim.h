#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "results/pages/html.h"
#include "results/pages/layout.h"
#include "results/storage/rows.h"

// /claim/<code>: the form that names a run and adds a note, for whoever holds its claim code.
inline constexpr std::size_t display_name_max = 64; // code points
inline constexpr std::size_t note_max = 500;
inline constexpr std::int64_t form_token_lifetime_s = 24 * 3600;

// "<issued seconds>.<HMAC of the purpose, the subject and the time>": a form token that only this
// service can make, bound to one form (`purpose`) of one subject (a claim code's hash, a run),
// for a day.
std::string form_token(const std::string &key, const std::string &subject, std::int64_t issued_s,
                       const char *purpose = "claim-form");
bool form_token_valid(const std::string &key, const std::string &subject, const std::string &token,
                      std::int64_t now_s, const char *purpose = "claim-form");

struct claim_view {
    std::string code;
    result_row run;
    std::string display_name; // as the form shows them
    std::string note;
    std::string token;
    std::string problem;       // why the last edit was refused, naming the field; empty for none
    std::string problem_field; // "display_name" or "note": the field it was refused for
};

// What a person typed, fit to be shown again in the form: invalid UTF-8 and control characters
// (other than line breaks and tabs) each become U+FFFD, so that the form shows where they were.
std::string typed_text(std::string_view typed);
html render_claim(const links &to, const claim_view &v);
