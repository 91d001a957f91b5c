#pragma once

#include <string>
#include <string_view>

#include "harness/runner.h"
#include "results/intake/document.h"

// What no machine that runs this program can do. Checksums prove that a run's work was done, by
// some machine; they say nothing of how fast, or on what. These limits refuse the speeds and
// thread counts that no PowerPC machine could have reported, before any work is recomputed, so
// that an impossible document costs its sender rather than the service.

// The largest machine built with the processor a name could be: its hardware threads.
struct processor_limits {
    const char *part; // "7447A/7448", "e500mc", … ; "unknown" for a name of no known part
    int threads;
};
const processor_limits &processor_limits_of(std::string_view cpu);

// No PowerPC core that runs 32-bit Linux completes more than 8 instructions a cycle on one
// thread (POWER8 to POWER10 dispatch 8), nor runs faster than 5 GHz (POWER6).
inline constexpr double most_instructions_per_cycle = 8.0;
inline constexpr int fastest_clock_mhz = 5000;

// A measurement's time is the mean of three runs, the first of them the calibration run that
// took at least 0.4 s: so it is at least a third of 0.4 s, however much faster the other two
// went (a cold first run under an emulator: means of 0.24 s were seen). Anything shorter no
// honest run gives. No real measurement lasts ten minutes: the whole run would then take more
// than a day.
inline constexpr double least_run_seconds = minimum_test_seconds / repeats;
inline constexpr double most_run_seconds = 600.0;

// Instructions that the suite's loop for the row executes per unit of its figure, the least of
// its forms in the PowerPC build's disassembly; for the pointer chase, cycles per access (one
// dependent load each).
double instructions_per_unit(figure_key k);

// The most units a second (millions) that one thread of the processor a name states can do on
// this row. For a PowerPC: the most instructions a cycle times the fastest clock (or the clock
// the texts state, with a tenth to spare), over the row's instructions per unit; for a name of
// no known PowerPC part, 16 times that at the fastest clock.
double rate_ceiling(figure_key k, std::string_view cpu, int stated_clock_mhz);

// The first physical limit the document breaks, as a verdict's row and reason; an empty reason
// when it breaks none.
struct limit_breach {
    std::string row; // "raw.native_integer.all", or "" for the machine as a whole
    std::string reason;
};
limit_breach physical_limit_breach(const submission &s, int stated_clock_mhz);
