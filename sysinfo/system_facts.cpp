/*
 * Builds a description of the machine from sysconf, uname and small text files under /proc, /sys
 * and /etc. collect_system_info writes defaults first, lets each source that can be read overwrite
 * them, and fills remaining gaps from fields settled earlier, so the order of its steps matters.
 * Files are opened below a replaceable root and the system is asked through replaceable function
 * pointers, so a caller can present a different machine. The helpers cut text to fit, and report
 * an unreadable file as false or null.
 */
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "sysinfo/sysinfo_internal.h"

// Put in front of the paths opened here; "/" or null leaves them as they are.
const char *g_sysinfo_root = "/";
long (*g_sysinfo_sysconf)(int name) = ::sysconf;
int (*g_sysinfo_uname)(struct utsname *name) = ::uname;
int (*g_sysinfo_clock_gettime)(clockid_t clock, timespec *now) = ::clock_gettime;
int (*g_sysinfo_nanosleep)(const timespec *request, timespec *remaining) = ::nanosleep;
int (*g_sysinfo_poll)(pollfd *fds, nfds_t count, int timeout_ms) = ::poll;

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Joins g_sysinfo_root and an absolute path; false when it does not fit.
bool rooted_path(const char *path, char *joined, std::size_t capacity)
{
    const char *root = g_sysinfo_root;
    std::size_t root_length = root ? std::strlen(root) : 0;
    // Paths bring their own leading slash, so "/tmp/root/" and "/proc/meminfo" join with a single
    // slash, and "/" shrinks to nothing.
    while (root_length > 0 && root[root_length - 1] == '/')
        --root_length;
    int written = std::snprintf(joined, capacity, "%.*s%s", static_cast<int>(root_length),
                                root_length ? root : "", path);
    // snprintf returns the length it needed, so a result of capacity or more means the path was
    // cut and could name a different file.
    return written >= 0 && static_cast<std::size_t>(written) < capacity;
}

long saturating_add(long a, long b)
{
    // The limit is tested by subtraction because a + b would itself overflow, which is undefined
    // for signed values. Negative sums are not guarded; the sizes added here come from
    // parse_cache_size and are at least 0.
    if (b > 0 && a > LONG_MAX - b)
        return LONG_MAX;
    return a + b;
}

} // namespace

// Capacity must be at least 1, since capacity - 1 would wrap at 0. With capacity 8 and length 10,
// seven bytes are copied and the terminator lands at index 7. The source needs no terminator but
// must not overlap the destination.
void copy_cut(char *destination, std::size_t capacity, const char *source, std::size_t length)
{
    if (length > capacity - 1)
        length = capacity - 1;
    std::memcpy(destination, source, length);
    destination[length] = '\0';
}

void copy_text(char *destination, std::size_t capacity, const char *source)
{
    copy_cut(destination, capacity, source, std::strlen(source));
}

std::FILE *sysinfo_fopen(const char *path, const char *mode)
{
    char joined[4096];
    if (!rooted_path(path, joined, sizeof joined))
        return nullptr;
    return std::fopen(joined, mode);
}

DIR *sysinfo_opendir(const char *path)
{
    char joined[4096];
    if (!rooted_path(path, joined, sizeof joined))
        return nullptr;
    return opendir(joined);
}

void trim(char *text)
{
    std::size_t start = 0;
    while (is_blank(text[start]))
        ++start;
    std::size_t length = std::strlen(text + start);
    // The two ranges overlap, hence memmove; the extra byte carries the terminator along.
    if (start > 0)
        std::memmove(text, text + start, length + 1);
    while (length > 0 && is_blank(text[length - 1]))
        text[--length] = '\0';
}

// Writes text[length], so the buffer needs one byte more than length. Embedded NULs become spaces
// too, so "a\0b\0" ends up as "a b" instead of stopping at "a".
void clean_property_text(char *text, std::size_t length)
{
    // Unsigned: bytes of 0x80 and above are text, not control characters.
    for (std::size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) < 0x20)
            text[i] = ' ';
    text[length] = '\0';
    trim(text);
}

// False means unreadable or blank. Content beyond capacity - 1 bytes is dropped, which keeps a
// byte for the terminator. The buffer is untouched when the file cannot be opened.
bool read_first_property(const char *path, char *buffer, std::size_t capacity)
{
    if (capacity == 0)
        return false;
    std::FILE *file = sysinfo_fopen(path, "rb");
    if (!file)
        return false;
    std::size_t got = std::fread(buffer, 1, capacity - 1, file);
    std::fclose(file);
    clean_property_text(buffer, got);
    return buffer[0] != '\0';
}

// Gives kilobytes: "32K" and "32" yield 32, "2M" yields 2048. Text without a number, zero and
// negative sizes all yield 0.
long parse_cache_size(const char *text)
{
    char *end = nullptr;
    long size = std::strtol(text, &end, 10);
    if (size <= 0)
        return 0;
    while (is_blank(*end))
        ++end;
    if (*end == 'M' || *end == 'm')
        size = size > LONG_MAX / 1024 ? LONG_MAX : size * 1024;
    return size;
}

// The pattern must hold exactly one %ld, as one long is passed. Success means the number was
// converted; text after it in the pattern is not checked. Without a match, value keeps its old
// content.
bool scan_first_number(std::FILE *file, const char *pattern, long *value)
{
    char line[256];
    while (std::fgets(line, sizeof line, file)) {
        long number = 0;
        if (std::sscanf(line, pattern, &number) == 1) {
            *value = number;
            return true;
        }
    }
    return false;
}

// The out buffer must hold 256 bytes and stays unchanged when no PRETTY_NAME line exists.
bool scan_os_release(std::FILE *file, char *out)
{
    char line[512];
    while (std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, "PRETTY_NAME=", 12) != 0)
            continue;
        char *value = line + 12;
        // Removes the newline first; otherwise the closing quote would not be the last character.
        trim(value);
        if (value[0] == '"') {
            // For "Ab" in quotes, the rest after the opening quote has length 3, so after the
            // shift value[2] is the closing quote and becomes the terminator. A lone quote gives
            // length 0 and skips that step.
            std::size_t length = std::strlen(value + 1);
            std::memmove(value, value + 1, length + 1);
            if (length > 0 && value[length - 1] == '"')
                value[length - 1] = '\0';
        }
        copy_text(out, 256, value);
        return true;
    }
    return false;
}

// Threads of one core report the same sibling list, so distinct first numbers count cores: "0-1",
// "0-1", "2-3", "2-3" gives 2. Returns 0 when no list can be read.
long count_topology_cores(long cpu_threads)
{
    constexpr long max_processors = 4096;
    // Static to keep the large array off the stack, so two calls must not run at once. Entries
    // from an earlier call do no harm, as only the first count entries are searched.
    static long first_threads[max_processors];
    long count = 0;
    for (long c = 0; c < cpu_threads && c < max_processors; ++c) {
        char path[192];
        char list[256];
        std::snprintf(path, sizeof path,
                      "/sys/devices/system/cpu/cpu%ld/topology/thread_siblings_list", c);
        if (!read_first_property(path, list, sizeof list)) {
            std::snprintf(path, sizeof path,
                          "/sys/devices/system/cpu/cpu%ld/topology/core_cpus_list", c);
            if (!read_first_property(path, list, sizeof list))
                continue;
        }
        // Base 0 as the kernel may print; the number ends at the "-" or "," of the list.
        long first = std::strtol(list, nullptr, 0);
        if (std::find(first_threads, first_threads + count, first) == first_threads + count &&
            count < max_processors)
            first_threads[count++] = first;
    }
    return count;
}

void collect_system_info(system_info *info)
{
    std::memset(info, 0, sizeof *info);

    long online = g_sysinfo_sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf answers -1 when it cannot tell.
    if (online < 1)
        online = 1;
    info->cpu_threads = online;
    // Equal counts later serve as the sign that cores may still need to be looked up.
    info->cpu_cores = online;

    copy_text(info->cpu, sizeof info->cpu, architecture_text);
    copy_text(info->operating_system, sizeof info->operating_system, "Linux");
    std::snprintf(info->compiler, sizeof info->compiler, "GCC %d.%d.%d", __GNUC__, __GNUC_MINOR__,
                  __GNUC_PATCHLEVEL__);

    struct utsname names;
    // 62 + 1 + 64 characters and the terminator fill the 128-byte field exactly.
    if (g_sysinfo_uname(&names) == 0)
        std::snprintf(info->kernel, sizeof info->kernel, "%.62s %.64s", names.sysname,
                      names.release);

    char soc_name[256] = "";
    identify_soc(info, soc_name);

    static cpuinfo_scan scan;
    // The scan object is static and outlives the call, so it is begun anew each time, even when
    // cpuinfo cannot be opened, because hardware_name is read below regardless.
    begin_cpuinfo_scan(&scan);
    if (std::FILE *file = sysinfo_fopen("/proc/cpuinfo", "r")) {
        scan_cpuinfo(file, info, &scan);
        std::fclose(file);
    }

    // A machine with one thread per core also gets here; the topology count then simply confirms
    // the number. A count of 0 keeps the earlier value.
    if (info->cpu_cores == info->cpu_threads) {
        long cores = count_topology_cores(info->cpu_threads);
        if (cores > 0)
            info->cpu_cores = cores;
    }

    resolve_processor_names(info, soc_name, scan.hardware_name);

    if (std::FILE *file = sysinfo_fopen("/proc/meminfo", "r")) {
        long total_kb = 0;
        if (scan_first_number(file, "MemTotal: %ld kB", &total_kb))
            info->memory_mb = total_kb / 1024;
        std::fclose(file);
    }

    // A missing index is skipped rather than ending the loop, so gaps in the numbering are
    // harmless.
    for (int i = 0; i < 32; ++i) {
        char path[160];
        char level_text[32];
        char size_text[32];
        std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/level", i);
        if (!read_first_property(path, level_text, sizeof level_text))
            continue;
        std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/size", i);
        if (!read_first_property(path, size_text, sizeof size_text))
            continue;
        long level = std::strtol(level_text, nullptr, 10);
        long size = parse_cache_size(size_text);
        // Level 1 usually has separate instruction and data entries, so they are added: 32 and 32
        // give 64. For levels 2 and 3 the largest entry counts.
        if (level == 1)
            info->l1_cache_kb = saturating_add(info->l1_cache_kb, size);
        else if (level == 2)
            info->l2_cache_kb = std::max(info->l2_cache_kb, size);
        else if (level == 3)
            info->l3_cache_kb = std::max(info->l3_cache_kb, size);
    }

    if (std::FILE *file = sysinfo_fopen("/etc/os-release", "r")) {
        scan_os_release(file, info->operating_system);
        std::fclose(file);
    }

    // The order matters: model borrows from cpu, and each cache level from the one before it. If
    // only level 1 is known as 64, levels 2 and 3 become 64 as well.
    if (info->cpu[0] == '\0')
        copy_text(info->cpu, sizeof info->cpu, architecture_text);
    if (info->model[0] == '\0')
        copy_text(info->model, sizeof info->model, info->cpu);
    if (info->kernel[0] == '\0')
        copy_text(info->kernel, sizeof info->kernel, info->operating_system);
    if (info->memory_mb <= 0)
        info->memory_mb = 1;
    if (info->l1_cache_kb <= 0)
        info->l1_cache_kb = 1;
    if (info->l2_cache_kb <= 0)
        info->l2_cache_kb = info->l1_cache_kb;
    if (info->l3_cache_kb <= 0)
        info->l3_cache_kb = info->l2_cache_kb;
}
