#pragma once

#include <cstddef>

// Shown after the operating system, sent as `architecture`, and the processor name's last fallback.
inline constexpr const char architecture_text[] = "PowerPC 32-bit big-endian";

struct system_info {
    char cpu[256];
    char model[256];
    char operating_system[256];
    char compiler[128];
    char kernel[128];
    long cpu_cores;
    long cpu_threads;
    long memory_mb;
    long l1_cache_kb;
    long l2_cache_kb;
    long l3_cache_kb;
};

// Describes the machine; prints nothing and never fails (unreadable facts take fallbacks).
void collect_system_info(system_info *info);
