#pragma once

#include <cstdint>
#include <string>

#include "sysinfo/background.h"
#include "sysinfo/system_info.h"

// A PowerPC machine as the program describes it, with this processor name and thread count.
system_info sample_machine(const char *cpu, long threads);

// The program's own rendering of a two-thread run with made-up measurements (consistent rates,
// integral and fractional times, the largest checksum): fine for every check but verification.
// Each duration gives a run of its own work (raw_tests[0]'s multicore checksum differs).
std::string made_up_document(const char *cpu = "PowerPC \"G4\" \\ 7447A\tA",
                             std::uint64_t duration_ms = 80000,
                             const system_environment &environment = environment_not_measured);

inline constexpr std::uint64_t made_up_top_checksum = 18446744073709551615ull;
