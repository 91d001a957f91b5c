/*
 * Turns one parsed JSON value into a typed C++ value or refuses it. Each reader lets the kind
 * decide which member it may read, then checks what that member holds. A failed check goes to
 * refuse_value, whose throw ends the reader, so the caller gets a value within its limits or an
 * exception.
 */
#include "results/intake/document_values.h"

#include <limits>

namespace document_value {

[[noreturn]] void refuse_value(const std::string &what)
{
    throw value_rejection{what};
}

std::int64_t integer(const value &v, std::int64_t low, std::int64_t high)
{
    if (v.kind != value::integer && v.kind != value::unsigned_integer)
        refuse_value("must be an integer");
    // With a non-negative `high`, testing the unsigned kind against it first keeps the cast exact:
    // 2^63 fails there instead of wrapping to a negative number.
    const bool in_range = v.kind == value::integer ? v.i >= low && v.i <= high
                                                   : v.u <= static_cast<std::uint64_t>(high) &&
                                                         static_cast<std::int64_t>(v.u) >= low;
    if (!in_range)
        refuse_value("must be from " + std::to_string(low) + " to " + std::to_string(high));
    return v.kind == value::integer ? v.i : static_cast<std::int64_t>(v.u);
}

std::uint64_t unsigned_integer(const value &v, std::uint64_t low, std::uint64_t high)
{
    if (v.kind != value::integer && v.kind != value::unsigned_integer)
        refuse_value("must be an integer");
    if (v.kind != value::unsigned_integer || v.u < low || v.u > high)
        refuse_value("must be from " + std::to_string(low) + " to " + std::to_string(high));
    return v.u;
}

double real(const value &v, double low, double high)
{
    double d = 0.0;
    if (v.kind == value::real)
        d = v.d;
    else if (v.kind == value::integer)
        d = static_cast<double>(v.i);
    else if (v.kind == value::unsigned_integer)
        d = static_cast<double>(v.u);
    else
        refuse_value("must be a number");
    // Negated so that NaN, for which both comparisons are false, is refused too.
    if (!(d >= low && d <= high))
        refuse_value("out of range");
    return d;
}

std::string text(const value &v, std::size_t limit, bool may_be_empty)
{
    if (v.kind != value::text)
        refuse_value("must be a string");
    const std::string &s = *v.s;
    if (s.size() > limit)
        refuse_value("longer than " + std::to_string(limit) + " bytes");
    if (s.empty() && !may_be_empty)
        refuse_value("must not be empty");
    // The unsigned type matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative and
    // count as a control character.
    for (unsigned char c : s)
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            refuse_value("contains a control character");
    return s;
}

std::string exactly(const value &v, const char *expected)
{
    if (v.kind != value::text || *v.s != expected)
        refuse_value(std::string("must be \"") + expected + "\"");
    return *v.s;
}

std::uint64_t checksum(const value &v)
{
    if (v.kind != value::text)
        refuse_value("must be a string of decimal digits");
    const std::string &s = *v.s;
    if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0'))
        refuse_value("must be an unsigned 64-bit decimal number");
    std::uint64_t n = 0;
    for (char c : s) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With n = 1844674407370955161, a digit 5 gives
        // exactly 2^64 - 1 and passes, while for a 6 the quotient is one lower than n and the text
        // is refused.
        if (c < '0' || c > '9' || n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            refuse_value("must be an unsigned 64-bit decimal number");
        n = n * 10 + digit;
    }
    return n;
}

} // namespace document_value
