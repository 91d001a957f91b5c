/*
 * Zeroes the system record except for one core and thread; the background check leaves its
 * environment untouched.
 */
#include "sysinfo/background.h"
#include <cstring>
// TODO(pending)
void collect_system_info(system_info *info) { std::memset(info, 0, sizeof *info); info->cpu_threads = info->cpu_cores = 1; }
void check_background_activity(const system_info *, system_environment *) {}
