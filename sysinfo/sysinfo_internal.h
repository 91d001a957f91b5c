#pragma once

// The pieces of system inspection below the two public calls: the file-system seam, the
// platform-call seams and the pure text parsers. Tests and the fuzz target use them directly.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <dirent.h>
#include <poll.h>
#include <sys/utsname.h>

#include "sysinfo/system_info.h"

// Directory under which every absolute path is opened ("/" opens the paths themselves). Tests
// point it at a fixture tree; nothing else changes it.
extern const char *g_sysinfo_root;

// Platform calls, replaceable so that tests do not depend on the machine or the clock.
extern long (*g_sysinfo_sysconf)(int name);
extern int (*g_sysinfo_uname)(struct utsname *name);
extern int (*g_sysinfo_clock_gettime)(clockid_t clock, timespec *now);
extern int (*g_sysinfo_nanosleep)(const timespec *request, timespec *remaining);
extern int (*g_sysinfo_poll)(pollfd *fds, nfds_t count, int timeout_ms);

// fopen/opendir of an absolute path under g_sysinfo_root; null when the joined path does not fit.
std::FILE *sysinfo_fopen(const char *path, const char *mode);
DIR *sysinfo_opendir(const char *path);

// Copies the first length bytes of source into destination, cut to capacity - 1 bytes (capacity
// at least 1), and terminates it; copy_text copies the whole string the same way.
void copy_cut(char *destination, std::size_t capacity, const char *source, std::size_t length);
void copy_text(char *destination, std::size_t capacity, const char *source);

// Removes leading and trailing space, tab, line feed, vertical tab, form feed and carriage return.
void trim(char *text);

// Turns every byte below 0x20 of text[0..length) into a space, terminates it and trims it.
void clean_property_text(char *text, std::size_t length);

// Reads at most capacity - 1 bytes of a small attribute file as one line of text (see
// clean_property_text). True if the file opened and text remains.
bool read_first_property(const char *path, char *buffer, std::size_t capacity);

// Writes the Apple M-series name named by text (written out, or by a device-tree chip
// identifier) into the 256-byte out; leaves out unchanged when there is none.
void apple_m_name_from_soc(const char *text, char *out);

struct apple_chip {
    const char *identifier;
    const char *name;
};
inline constexpr int apple_chip_count = 14;
extern const apple_chip chips[apple_chip_count];

inline constexpr int soc_path_count = 4;
extern const char *const soc_paths[soc_path_count];

// What one pass over /proc/cpuinfo learns besides the fields it writes into the record.
inline constexpr int max_core_pairs = 1024;
struct cpuinfo_scan {
    char hardware_name[256];
    long pending_physical_id;
    long pending_core_id;
    int pair_count;
    long pairs[max_core_pairs][2];
};

void begin_cpuinfo_scan(cpuinfo_scan *scan);
// Handles one piece of at most 511 characters as read by fgets: name keys into info->cpu and
// scan->hardware_name, physical/core id pairs into scan.
void cpuinfo_line(const char *line, system_info *info, cpuinfo_scan *scan);
// Reads the whole stream line by line through cpuinfo_line; afterwards sets cpu_cores from the
// pairs.
void scan_cpuinfo(std::FILE *file, system_info *info, cpuinfo_scan *scan);

// The device-tree step: device-tree text into info->model and the SoC name into soc_name.
void identify_soc(system_info *info, char *soc_name);
// The resolution of cpu and model from the device-tree step and the cpuinfo pass.
void resolve_processor_names(system_info *info, const char *soc_name, const char *hardware_name);

// Distinct first threads of the topology lists of processors 0 .. cpu_threads - 1 (at most 4096);
// 0 when no list was readable.
long count_topology_cores(long cpu_threads);

// KiB of a cache size attribute: a leading decimal number, an optional "M"/"m" (after optional
// white space) for MiB. Non-positive numbers give 0; too large ones saturate.
long parse_cache_size(const char *text);

// Stores the number of the first line (read in 256-byte pieces) that sscanf converts with
// pattern (one %ld); false without such a line.
bool scan_first_number(std::FILE *file, const char *pattern, long *value);

// At the first "PRETTY_NAME=" line writes its value (one pair of double quotes removed) into the
// 256-byte out and returns true; false (out untouched) without such a line.
bool scan_os_release(std::FILE *file, char *out);

// One reading of the aggregate processor time counters of /proc/stat, in clock ticks.
struct cpu_snapshot {
    std::uint64_t total;
    std::uint64_t idle;
};

// Scans the "cpu" line from the start of the stream; 1 if at least four counters were read.
int scan_cpu_snapshot(std::FILE *file, cpu_snapshot *snapshot);
// The same from /proc/stat; 0 if it cannot be opened.
int take_cpu_snapshot(cpu_snapshot *snapshot);

// Waits one second of the monotonic clock, however often the waiting call returns early.
void sleep_one_second();

// True when name is non-empty and only decimal digits (a process directory of /proc).
bool is_process_name(const char *name);
