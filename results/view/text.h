#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Case in the ASCII letters alone: names and filters compare the same way whatever the locale.
constexpr char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lowered(std::string_view text);

// The length of the well-formed UTF-8 code point at `at` (shortest form, no surrogate), with the
// code point; 0 when there is none.
std::size_t utf8_code_point(std::string_view in, std::size_t at, unsigned *cp);
// C0 and C1 controls, line breaks and tabs among them.
bool control_character(unsigned cp);

// Plain text as a person types it into a form: valid UTF-8 of at most `limit` code points, no
// control characters except line breaks where `lines` allows them (a carriage return is
// dropped), surrounding white space removed. False, with the reason, for anything else.
bool plain_text(std::string_view in, std::size_t limit, bool lines, std::string *out,
                std::string *reason);
