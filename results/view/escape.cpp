/*
 * Rewrites text so that it can be placed in HTML, a URL, a CSV field or served JSON. The HTML and
 * JSON forms ask bidi_control_at at each position and step over the whole sequence when it finds
 * one; the URL and CSV forms work byte by byte. The functions share no state.
 */
#include "results/view/escape.h"

#include <cstdio>
#include <cstring>

namespace {

// The code point of a bidi formatting character that starts at `p`, or 0.
unsigned bidi_control_at(std::string_view text, std::size_t p)
{
    // Reads past the end give 0, so a sequence cut short at the end of the text matches nothing.
    const auto b = [&](std::size_t i) {
        return p + i < text.size() ? static_cast<unsigned char>(text[p + i]) : 0u;
    };
    if (b(0) == 0xd8 && b(1) == 0x9c)
        return 0x061c;
    if (b(0) != 0xe2 || (b(1) != 0x80 && b(1) != 0x81))
        return 0;
    // Joins the low six bits of the second and third bytes: E2 80 AE gives U+202E, and E2 81 A6
    // gives U+2066.
    const unsigned cp = 0x2000 | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    const bool control = cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
                         (cp >= 0x2066 && cp <= 0x2069);
    return control ? cp : 0;
}

} // namespace

std::string html_escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (const unsigned cp = bidi_control_at(text, i)) {
            char ref[16];
            std::snprintf(ref, sizeof ref, "&#x%X;", cp);
            out += ref;
            // Skips the rest of the sequence; the loop itself steps over the first byte.
            i += cp == 0x061c ? 1 : 2;
            continue;
        }
        switch (text[i]) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += text[i];
        }
    }
    return out;
}

std::string url_component(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // Unsigned, so that bytes above 127 index the hex table correctly: C3 becomes %C3.
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

std::string csv_field(std::string_view text)
{
    std::string out = "\"";
    // Only the first character decides: =1+1 becomes "'=1+1".
    if (!text.empty() && std::strchr("=+-@\t\r", text[0]) != nullptr)
        out += '\'';
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

std::string json_safe(std::string_view json_text)
{
    std::string out;
    out.reserve(json_text.size() + 16);
    for (std::size_t i = 0; i < json_text.size(); ++i) {
        unsigned cp = bidi_control_at(json_text, i);
        const char c = json_text[i];
        if (cp == 0 && c != '<' && c != '>' && c != '&') {
            out += c;
            continue;
        }
        if (cp == 0)
            cp = static_cast<unsigned char>(c);
        else
            i += cp == 0x061c ? 1 : 2;
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", cp);
        out += escape;
    }
    return out;
}
