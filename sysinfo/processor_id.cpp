/*
 * Finds the processor name, the model text and the number of physical cores from device-tree files
 * and /proc/cpuinfo. identify_soc fills the model and, for Apple chips, a SoC name; scan_cpuinfo
 * feeds each line to cpuinfo_line, which gathers names and core pairs; resolve_processor_names
 * then settles what the two sources found. begin_cpuinfo_scan must run before the scan, soc_name
 * must start as an empty string, and info->cpu must still hold architecture_text for a cpuinfo
 * name to be taken.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sysinfo/sysinfo_internal.h"

// Searched in order as substrings, first match wins: an identifier that is the beginning of
// another would have to come after it.
const apple_chip chips[apple_chip_count] = {
    {"apple,t8103", "Apple M1"},     {"apple,t6000", "Apple M1 Pro"},
    {"apple,t6001", "Apple M1 Max"}, {"apple,t6002", "Apple M1 Ultra"},
    {"apple,t8112", "Apple M2"},     {"apple,t6020", "Apple M2 Pro"},
    {"apple,t6021", "Apple M2 Max"}, {"apple,t6022", "Apple M2 Ultra"},
    {"apple,t8122", "Apple M3"},     {"apple,t6031", "Apple M3 Pro"},
    {"apple,t6034", "Apple M3 Max"}, {"apple,t8132", "Apple M4"},
    {"apple,t6040", "Apple M4 Pro"}, {"apple,t6041", "Apple M4 Max"},
};

const char *const soc_paths[soc_path_count] = {
    "/sys/devices/soc0/family",
    "/sys/devices/soc0/machine",
    "/sys/firmware/devicetree/base/compatible",
    "/proc/device-tree/compatible",
};

namespace {

// ASCII only: bytes of 0x80 and above are neither letters nor digits here, whatever the locale.
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_letter_or_digit(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_name_character(char c)
{
    return is_letter_or_digit(c) || c == ' ' || c == '-';
}

bool is_name_key(const char *key)
{
    return std::strcmp(key, "model name") == 0 || std::strcmp(key, "Processor") == 0 ||
           std::strcmp(key, "cpu") == 0;
}

} // namespace

void apple_m_name_from_soc(const char *text, char *out)
{
    // A match must start a word, so "PineApple M1" is passed over, and a digit must follow the
    // "M".
    for (std::size_t p = 0; text[p] != '\0'; ++p) {
        if (p > 0 && is_letter_or_digit(text[p - 1]))
            continue;
        // strncmp stops at the terminator, so text[p + 7] is inside the text when it matches.
        if (std::strncmp(text + p, "Apple M", 7) != 0 || !is_digit(text[p + 7]))
            continue;
        // The name runs as far as letters, digits, spaces and hyphens go: "Apple M1 Pro (rev 2)"
        // stops at the parenthesis, and the trailing space is then dropped, leaving "Apple M1
        // Pro".
        std::size_t length = 0;
        while (length < 255 && is_name_character(text[p + length]))
            ++length;
        while (length > 0 && (text[p + length - 1] == ' ' || text[p + length - 1] == '-'))
            --length;
        copy_cut(out, 256, text + p, length);
        return;
    }
    // Reached only when no name is written out; a chip identifier anywhere in the text is enough.
    for (const apple_chip &chip : chips) {
        if (std::strstr(text, chip.identifier)) {
            copy_text(out, 256, chip.name);
            return;
        }
    }
}

void identify_soc(system_info *info, char *soc_name)
{
    static const char *const model_paths[] = {
        "/sys/firmware/devicetree/base/compatible",
        "/sys/firmware/devicetree/base/model",
        "/proc/device-tree/compatible",
    };
    // The first path with text settles the model, even if it names no Apple chip; later paths are
    // then not read.
    for (const char *path : model_paths) {
        if (read_first_property(path, info->model, sizeof info->model)) {
            apple_m_name_from_soc(info->model, soc_name);
            break;
        }
    }
    if (soc_name[0] != '\0')
        return;
    // The compatible files again, with room for a chip identifier further down a long list.
    for (const char *path : soc_paths) {
        std::FILE *file = sysinfo_fopen(path, "rb");
        if (!file)
            continue;
        // fread leaves one byte free because clean_property_text writes a terminator at text[got].
        // It also turns the NUL bytes between compatible entries into spaces, so the search sees
        // the whole list.
        char text[512];
        std::size_t got = std::fread(text, 1, sizeof text - 1, file);
        std::fclose(file);
        clean_property_text(text, got);
        if (text[0] != '\0')
            apple_m_name_from_soc(text, soc_name);
        if (soc_name[0] != '\0')
            return;
    }
}

void begin_cpuinfo_scan(cpuinfo_scan *scan)
{
    scan->hardware_name[0] = '\0';
    // -1 means "not seen yet". The pairs array stays unset, as pair_count bounds every read of it.
    scan->pending_physical_id = -1;
    scan->pending_core_id = -1;
    scan->pair_count = 0;
}

void cpuinfo_line(const char *line, system_info *info, cpuinfo_scan *scan)
{
    const char *colon = std::strchr(line, ':');
    if (!colon)
        return;
    char key[512];
    char value[512];
    copy_cut(key, sizeof key, line, static_cast<std::size_t>(colon - line));
    copy_cut(value, sizeof value, colon + 1, std::strlen(colon + 1));
    trim(key);
    trim(value);

    if (is_name_key(key)) {
        // Only the first name line counts: afterwards cpu no longer holds the architecture text.
        if (info->cpu[0] != '\0' && std::strcmp(info->cpu, architecture_text) == 0)
            copy_text(info->cpu, sizeof info->cpu, value);
    } else if (std::strcmp(key, "Hardware") == 0) {
        // The first non-empty Hardware value wins.
        if (scan->hardware_name[0] == '\0')
            copy_text(scan->hardware_name, sizeof scan->hardware_name, value);
    } else if (std::strcmp(key, "physical id") == 0) {
        scan->pending_physical_id = std::strtol(value, nullptr, 10);
    } else if (std::strcmp(key, "core id") == 0) {
        scan->pending_core_id = std::strtol(value, nullptr, 10);
    }

    // The two ids may come in either order; a pair is complete once both are non-negative. Four
    // processors with (0,0), (0,1), (0,0), (0,1) give two pairs, so threads sharing a core count
    // once. New pairs beyond max_core_pairs are dropped.
    if (scan->pending_physical_id >= 0 && scan->pending_core_id >= 0) {
        bool known = false;
        for (int i = 0; i < scan->pair_count && !known; ++i)
            known = scan->pairs[i][0] == scan->pending_physical_id &&
                    scan->pairs[i][1] == scan->pending_core_id;
        if (!known && scan->pair_count < max_core_pairs) {
            scan->pairs[scan->pair_count][0] = scan->pending_physical_id;
            scan->pairs[scan->pair_count][1] = scan->pending_core_id;
            ++scan->pair_count;
        }
        // Both ids are cleared so that the next processor's first id cannot pair with an old one.
        scan->pending_physical_id = -1;
        scan->pending_core_id = -1;
    }
}

void scan_cpuinfo(std::FILE *file, system_info *info, cpuinfo_scan *scan)
{
    // Lines longer than 511 characters arrive in pieces, each handled as a line.
    char line[512];
    while (std::fgets(line, sizeof line, file))
        cpuinfo_line(line, info, scan);
    // Without id lines the core count already in the record stays.
    if (scan->pair_count > 0)
        info->cpu_cores = scan->pair_count;
}

// Runs after both sources: a SoC name replaces whatever cpuinfo gave, while the Hardware text only
// fills a model that is still empty.
void resolve_processor_names(system_info *info, const char *soc_name, const char *hardware_name)
{
    if (soc_name[0] != '\0')
        copy_text(info->cpu, sizeof info->cpu, soc_name);
    if (info->model[0] == '\0' && hardware_name[0] != '\0')
        copy_text(info->model, sizeof info->model, hardware_name);
}
