#pragma once

// The typed readers of one value of an uploaded document: each refuses what the program would
// never write, with what is wrong; the document's reader adds where the value stands.

#include <cstddef>
#include <cstdint>
#include <string>

// Generic names, so kept in a namespace of their own.
namespace document_value {

// What is wrong with one value.
struct value_rejection {
    std::string what;
};
[[noreturn]] void refuse_value(const std::string &what);

// A JSON value as the parser reports it.
struct value {
    enum kind_t { integer, unsigned_integer, real, text, other } kind;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0.0;
    const std::string *s = nullptr;
};

std::int64_t integer(const value &v, std::int64_t low, std::int64_t high);
std::uint64_t unsigned_integer(const value &v, std::uint64_t low, std::uint64_t high);
// Reals are written with "%.17g", so an integral value may come without a decimal point.
double real(const value &v, double low, double high);
// Text as the program writes it: at most `limit` bytes, no NUL, and no control character other
// than the tab, line feed and carriage return that its escaping keeps (the parser has already
// refused invalid UTF-8).
std::string text(const value &v, std::size_t limit, bool may_be_empty = false);
std::string exactly(const value &v, const char *expected);
// A checksum is a JSON string of unsigned decimal digits without leading zeros, below 2^64.
std::uint64_t checksum(const value &v);

// One of `names`, exactly.
template <std::size_t n>
std::string known(const value &v, const char *const (&names)[n])
{
    const std::string s = text(v, 64);
    for (const char *name : names)
        if (s == name)
            return s;
    refuse_value("\"" + s + "\" is not known to this service");
}

} // namespace document_value
