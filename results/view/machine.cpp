#include "results/view/machine.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "results/view/text.h"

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

// The words of a name, runs of letters and digits in their own case, each with whether a slash
// follows it.
struct name_word {
    std::string text;
    bool pair;
};
std::vector<name_word> words_of(std::string_view text)
{
    std::vector<name_word> out;
    for (std::size_t i = 0; i < text.size();) {
        std::string word;
        while (i < text.size() && !alnum(text[i]))
            ++i;
        while (i < text.size() && alnum(text[i]))
            word += text[i++];
        if (!word.empty())
            out.push_back({word, i < text.size() && text[i] == '/'});
    }
    return out;
}

const char *family_of(const name_word &w)
{
    return family_of_word(ascii_lowered(w.text), w.pair);
}

} // namespace

std::string processor_family(std::string_view cpu)
{
    // Another maker's name is not PowerPC, whatever its numbers: "AMD EPYC 7451" is no G4.
    const std::vector<name_word> words = words_of(cpu);
    for (const name_word &w : words)
        for (const char *maker : {"amd", "intel", "arm", "epyc", "xeon", "hygon", "zhaoxin"})
            if (ascii_lowered(w.text) == maker)
                return "other";
    // The first word that names a family: the kernel's "7447A, altivec supported" as well as a
    // longer "PowerPC G4 7447A".
    for (const name_word &w : words)
        if (const char *family = family_of(w))
            return family;
    return "other";
}

bool names_emulator(std::string_view model, std::string_view cpu)
{
    for (std::string_view text : {model, cpu})
        for (const name_word &w : words_of(text))
            if (ascii_lowered(w.text) == "qemu")
                return true;
    return false;
}

std::string run_family(std::string_view model, std::string_view cpu)
{
    return names_emulator(model, cpu) ? "other" : processor_family(cpu);
}

processor_part part_of(std::string_view cpu)
{
    processor_part out{processor_family(cpu), {}};
    if (out.family == "other")
        return out;
    // The first word of that family that names more than the family: "PowerPC G4 7447A" is a
    // 7447A.
    const std::vector<name_word> words = words_of(cpu);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string word = ascii_lowered(words[i].text);
        const char *family = family_of(words[i]);
        if (family == nullptr || out.family != family || word == "g3" || word == "g4" ||
            word == "g5")
            continue;
        std::string part = words[i].text;
        if (starts(word, "ppc") || starts(word, "mpc"))
            part.erase(0, 3);
        // Motorola's and IBM's part numbers carry capital letters ("7447A", "970FX").
        if (out.family == "G4" || out.family == "G5")
            for (char &c : part)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (words[i].pair && i + 1 < words.size())
            part += "/" + words[i + 1].text;
        if (word == "cell")
            part = "Cell";
        out.part = part;
        break;
    }
    return out;
}

std::string part_label(const processor_part &p)
{
    if (p.family == "other")
        return {};
    if (p.part.empty())
        return p.family;
    if (p.family == "G3" || p.family == "G4" || p.family == "G5")
        return p.family + " " + p.part;
    if (p.family == "Nintendo") {
        const std::string part = ascii_lowered(p.part);
        const char *console = part == "gekko"      ? "GameCube"
                              : part == "broadway" ? "Wii"
                              : part == "espresso" ? "Wii U"
                                                   : nullptr;
        return console != nullptr ? p.part + " (" + console + ")" : p.part;
    }
    return p.part;
}

namespace {

// Model identifiers as Apple's firmware states them and boards as their device trees name them
// (without the vendor's "fsl," prefix), in their makers' case, with the names their makers sold
// them under. A text is matched in any case.
// clang-format off
const known_machine machines[] = {
    {"PowerMac1,1",  "Power Macintosh G3 (Blue and White)"},
    {"PowerMac1,2",  "Power Mac G4 (PCI Graphics)"},
    {"PowerMac2,1",  "iMac (Slot Loading)"},
    {"PowerMac2,2",  "iMac (Summer 2000)"},
    {"PowerMac3,1",  "Power Mac G4 (AGP Graphics)"},
    {"PowerMac3,3",  "Power Mac G4 (Gigabit Ethernet)"},
    {"PowerMac3,4",  "Power Mac G4 (Digital Audio)"},
    {"PowerMac3,5",  "Power Mac G4 (QuickSilver)"},
    {"PowerMac3,6",  "Power Mac G4 (Mirrored Drive Doors)"},
    {"PowerMac4,1",  "iMac (2001)"},
    {"PowerMac4,2",  "iMac G4 (Flat Panel)"},
    {"PowerMac4,4",  "eMac"},
    {"PowerMac4,5",  "iMac G4 (17-inch Flat Panel)"},
    {"PowerMac5,1",  "Power Mac G4 Cube"},
    {"PowerMac6,1",  "iMac G4 (USB 2.0)"},
    {"PowerMac7,2",  "Power Mac G5"},
    {"PowerMac7,3",  "Power Mac G5 (June 2004)"},
    {"PowerMac8,1",  "iMac G5"},
    {"PowerMac8,2",  "iMac G5 (Ambient Light Sensor)"},
    {"PowerMac9,1",  "Power Mac G5 (Late 2004)"},
    {"PowerMac10,1", "Mac mini G4"},
    {"PowerMac10,2", "Mac mini G4 (Late 2005)"},
    {"PowerMac11,2", "Power Mac G5 (Late 2005)"},
    {"PowerMac12,1", "iMac G5 (iSight)"},
    {"PowerBook1,1", "PowerBook G3 (Bronze Keyboard)"},
    {"PowerBook2,1", "iBook (Clamshell)"},
    {"PowerBook2,2", "iBook (FireWire)"},
    {"PowerBook3,1", "PowerBook G3 (FireWire)"},
    {"PowerBook3,2", "PowerBook G4 (Titanium)"},
    {"PowerBook3,3", "PowerBook G4 (Titanium, Gigabit Ethernet)"},
    {"PowerBook3,4", "PowerBook G4 (Titanium, DVI)"},
    {"PowerBook3,5", "PowerBook G4 (Titanium, 867 MHz / 1 GHz)"},
    {"PowerBook4,1", "iBook (Dual USB)"},
    {"PowerBook5,1", "PowerBook G4 (17-inch)"},
    {"PowerBook5,2", "PowerBook G4 (15-inch FW800)"},
    {"PowerBook5,3", "PowerBook G4 (17-inch 1.33 GHz)"},
    {"PowerBook5,4", "PowerBook G4 (15-inch 1.5/1.33 GHz)"},
    {"PowerBook5,5", "PowerBook G4 (17-inch 1.5 GHz)"},
    {"PowerBook5,6", "PowerBook G4 (15-inch 1.67/1.5 GHz)"},
    {"PowerBook5,7", "PowerBook G4 (17-inch 1.67 GHz)"},
    {"PowerBook5,8", "PowerBook G4 (15-inch Double-Layer SD)"},
    {"PowerBook5,9", "PowerBook G4 (17-inch Double-Layer SD)"},
    {"PowerBook6,1", "PowerBook G4 (12-inch)"},
    {"PowerBook6,2", "PowerBook G4 (12-inch DVI)"},
    {"PowerBook6,3", "iBook G4"},
    {"PowerBook6,4", "PowerBook G4 (12-inch 1.33 GHz)"},
    {"PowerBook6,5", "iBook G4 (2004)"},
    {"PowerBook6,7", "iBook G4 (Mid 2005)"},
    {"PowerBook6,8", "PowerBook G4 (12-inch 1.5 GHz)"},
    {"RackMac1,1",   "Xserve G4"},
    {"RackMac1,2",   "Xserve G4 (Slot Load)"},
    {"RackMac3,1",   "Xserve G5"},
    {"MPC8641HPCN",  "Freescale MPC8641 HPCN board"},
    {"MPC8610HPCD",  "Freescale MPC8610 HPCD board"},
    {"gef,sbc610",   "GE SBC610 board"},
    {"MPC8540ADS",   "Freescale MPC8540 ADS board"},
    {"MPC8544DS",    "Freescale MPC8544 DS board"},
    {"MPC8548CDS",   "Freescale MPC8548 CDS board"},
    {"MPC8536DS",    "Freescale MPC8536 DS board"},
    {"MPC8572DS",    "Freescale MPC8572 DS board"},
    {"P1020RDB",     "Freescale P1020 RDB board"},
    {"P1022DS",      "Freescale P1022 DS board"},
    {"P2020DS",      "Freescale P2020 DS board"},
    {"P2020RDB",     "Freescale P2020 RDB board"},
    {"nintendo,gamecube", "Nintendo GameCube"},
    {"nintendo,wii", "Nintendo Wii"},
    {"nintendo,wiiu", "Nintendo Wii U"},
    {"sony,ps3",     "Sony PlayStation 3"},
};
// clang-format on

} // namespace

namespace {

// Whether a word in lower case is this identifier, in any case.
bool same_letters(std::string_view lowered, std::string_view identifier)
{
    if (lowered.size() != identifier.size())
        return false;
    for (std::size_t i = 0; i < lowered.size(); ++i)
        if (lowered[i] != lower(identifier[i]))
            return false;
    return true;
}

// The known machine that a model text names: the first of its words, separated by spaces, the
// most specific first ("PowerMac3,1 MacRISC MacRISC2 Power Macintosh"), that the table holds.
const known_machine *known_machine_of(std::string_view model)
{
    for (std::size_t i = 0; i < model.size();) {
        while (i < model.size() && model[i] == ' ')
            ++i;
        std::size_t end = model.find(' ', i);
        if (end == std::string_view::npos)
            end = model.size();
        std::string word = ascii_lowered(model.substr(i, end - i));
        i = end;
        if (starts(word, "fsl,"))
            word.erase(0, 4);
        for (const known_machine &m : machines)
            if (same_letters(word, m.identifier))
                return &m;
    }
    return nullptr;
}

} // namespace

std::span<const known_machine> known_machines()
{
    return machines;
}

std::string machine_name(std::string_view model)
{
    const known_machine *m = known_machine_of(model);
    return m != nullptr ? m->name : std::string();
}

std::string model_identifier(std::string_view model, std::string_view cpu)
{
    if (model == cpu)
        return {};
    if (const known_machine *m = known_machine_of(model))
        return m->identifier;
    const std::size_t start = model.find_first_not_of(' ');
    if (start == std::string_view::npos)
        return {};
    return std::string(model.substr(start, model.find(' ', start) - start));
}

int clock_mhz(std::string_view model, std::string_view cpu)
{
    const int from_model = clock_in(model);
    return from_model != 0 ? from_model : clock_in(cpu);
}

stated_facts stated(const submission &f)
{
    stated_facts s;
    s.memory = f.memory_mb > 1;
    s.caches[0] = f.l1_cache_kb > 1;
    s.caches[1] = f.l2_cache_kb > 1 && f.l2_cache_kb != f.l1_cache_kb;
    s.caches[2] = f.l3_cache_kb > 1 && f.l3_cache_kb != f.l2_cache_kb;
    s.model = f.model != f.cpu;
    // The copy of the operating system's name is cut to the kernel's 127 bytes.
    s.linux_kernel =
        !f.kernel.empty() && f.operating_system.compare(0, f.kernel.size(), f.kernel) != 0;
    s.background = f.sample_seconds > 0;
    s.available_memory = f.available_memory_mb >= 0;
    s.processes = f.process_count >= 0;
    return s;
}
