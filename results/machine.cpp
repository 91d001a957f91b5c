#include "results/machine.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace {

char lower(char c)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
bool digit(char c)
{
    return c >= '0' && c <= '9';
}
bool alnum(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

bool starts(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

// A clock stated in one text: a number (a decimal point or comma allowed) followed by GHz or MHz
// in any case, a space allowed between, standing alone rather than inside a word or number.
int clock_in(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char before = i > 0 ? text[i - 1] : ' ';
        if (!digit(text[i]) || alnum(before) || before == '.' || before == ',')
            continue;
        std::string number;
        std::size_t end = i;
        while (end < text.size() && digit(text[end]))
            number += text[end++];
        if (end + 1 < text.size() && (text[end] == '.' || text[end] == ',') &&
            digit(text[end + 1])) {
            number += '.';
            for (++end; end < text.size() && digit(text[end]); ++end)
                number += text[end];
        }
        std::size_t unit = end;
        if (unit < text.size() && text[unit] == ' ')
            ++unit;
        i = end;
        if (unit + 3 > text.size())
            break;
        const char scale = lower(text[unit]);
        const bool hz = lower(text[unit + 1]) == 'h' && lower(text[unit + 2]) == 'z';
        const bool alone = unit + 3 == text.size() || !alnum(text[unit + 3]);
        if (!hz || !alone || (scale != 'g' && scale != 'm'))
            continue;
        const double value = std::strtod(number.c_str(), nullptr);
        const double mhz = std::round(scale == 'g' ? value * 1000.0 : value);
        // Anything outside this range is a typing error, not a processor clock.
        if (mhz >= 1.0 && mhz <= 100000.0)
            return static_cast<int>(mhz);
    }
    return 0;
}

} // namespace

namespace {

// One word of a processor name in lower case, without the "ppc"/"mpc" of some names; `pair`
// when a slash follows it, as in the G3s' "740/750".
const char *family_of_word(std::string word, bool pair)
{
    if (starts(word, "ppc") || starts(word, "mpc"))
        word.erase(0, 3);
    if (word == "g3" || word == "g4" || word == "g5")
        return word == "g3" ? "G3" : word == "g4" ? "G4" : "G5";
    if (starts(word, "970"))
        return "G5";
    if (word.size() >= 4 && starts(word, "74") && digit(word[2]) && digit(word[3]) &&
        (word.size() == 4 || word.substr(4) == "a" || word.substr(4) == "b") && !pair)
        return "G4";
    if (word == "740" || word == "745" || word == "750" || word == "755" || starts(word, "750"))
        return "G3";
    if (word == "601" || starts(word, "603") || starts(word, "604"))
        return "601-604";
    if (starts(word, "e300"))
        return "e300";
    if (starts(word, "e500"))
        return "e500";
    if (starts(word, "e600"))
        return "e600";
    if (starts(word, "e5500") || starts(word, "e6500"))
        return "e5500/e6500";
    if (word == "cell")
        return "Cell";
    if (starts(word, "power") && word.size() > 5 && digit(word[5]))
        return "POWER";
    if (word == "gekko" || word == "broadway" || word == "espresso")
        return "Nintendo";
    return nullptr;
}

} // namespace

std::string processor_family(std::string_view cpu)
{
    // The first word that names a family: the kernel's "7447A, altivec supported" as well as a
    // longer "PowerPC G4 7447A".
    for (std::size_t i = 0; i < cpu.size();) {
        std::string word;
        while (i < cpu.size() && !alnum(cpu[i]))
            ++i;
        while (i < cpu.size() && alnum(cpu[i]))
            word += lower(cpu[i++]);
        if (word.empty())
            break;
        if (const char *family = family_of_word(word, i < cpu.size() && cpu[i] == '/'))
            return family;
    }
    return "other";
}

int clock_mhz(std::string_view model, std::string_view cpu)
{
    const int from_model = clock_in(model);
    return from_model != 0 ? from_model : clock_in(cpu);
}
