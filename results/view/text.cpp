/*
 * Decodes UTF-8 strictly and checks typed text with it. plain_text walks the input one code point
 * at a time, copies the accepted bytes, then trims and checks the length; it writes the output on
 * success and the reason on failure.
 */
#include "results/view/text.h"

std::string ascii_lowered(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = ascii_lower(c);
    return out;
}

std::size_t utf8_code_point(std::string_view in, std::size_t at, unsigned *cp)
{
    const auto b = static_cast<unsigned char>(in[at]);
    // The leading bits give the length; a stray continuation byte such as 0x80 matches no case and
    // yields 0.
    const std::size_t n = b < 0x80         ? 1
                          : (b >> 5) == 6  ? 2
                          : (b >> 4) == 14 ? 3
                          : (b >> 3) == 30 ? 4
                                           : 0;
    if (n == 0 || at + n > in.size())
        return 0;
    // Keeps the payload bits of the first byte: 0xC3 0xA9 gives 3, then 3 * 64 + 0x29 = 0xE9.
    unsigned value = n == 1 ? b : b & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto cb = static_cast<unsigned char>(in[at + k]);
        if ((cb & 0xc0) != 0x80)
            return 0;
        value = (value << 6) | (cb & 0x3f);
    }
    // Indexed by length, this refuses overlong forms: 0xC0 0x80 decodes to 0, below the 0x80 that
    // two bytes must reach.
    static const unsigned shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < shortest[n] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    *cp = value;
    return n;
}

bool control_character(unsigned cp)
{
    return cp < 0x20 || (cp >= 0x7f && cp < 0xa0);
}

bool plain_text(std::string_view in, std::size_t limit, bool lines, std::string *out,
                std::string *reason)
{
    std::string text;
    std::size_t count = 0;
    for (std::size_t i = 0; i < in.size();) {
        unsigned cp = 0;
        const std::size_t n = utf8_code_point(in, i, &cp);
        if (n == 0) {
            *reason = "the text is not valid UTF-8";
            return false;
        }
        // Skipped before the control test and not counted, so CR LF becomes a plain line break.
        if (cp == '\r' && lines) {
            i += 1;
            continue;
        }
        if (control_character(cp) && !(cp == '\n' && lines)) {
            *reason = "the text may not hold control characters";
            return false;
        }
        text.append(in, i, n);
        i += n;
        ++count;
    }
    const std::size_t first = text.find_first_not_of(" \n\t");
    text = first == std::string::npos
               ? ""
               : text.substr(first, text.find_last_not_of(" \n\t") + 1 - first);
    if (count > limit) {
        *reason = "at most " + std::to_string(limit) + " characters";
        return false;
    }
    *out = text;
    return true;
}
