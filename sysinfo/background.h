#pragma once

#include <cstdio>

#include "sysinfo/system_info.h"

struct system_environment {
    double background_cpu_average_percent;
    double background_cpu_peak_percent;
    long available_memory_mb;
    long process_count;
    int sample_seconds;
};

// The record before (or without) a background check.
inline constexpr system_environment environment_not_measured = {0.0, 0.0, -1, -1, 0};

// Samples /proc/stat ten times a second apart, prints its lines to standard output (or to `out`)
// and fills `environment`.
void check_background_activity(const system_info *info, system_environment *environment);
void check_background_activity(std::FILE *out, const system_info *info,
                               system_environment *environment);
