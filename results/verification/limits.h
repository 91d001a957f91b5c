#pragma once

#include <string>
#include <string_view>

#include "harness/runner.h"
#include "results/intake/document.h"
#include "workloads/kernels/kernels.h"

// What no machine that runs this program can do. Checksums prove that a run's work was done, by
// some machine; they say nothing of how fast, or on what. These limits refuse the speeds and
// thread counts that no PowerPC machine could have reported, before any work is recomputed, so
// that an impossible document costs its sender rather than the service.

// What is known of the processor a name could be: the largest machine built with it (its hardware
// threads), the fastest clock it was sold at, the most instructions its core dispatches in a
// cycle, and the extended-instructions kernels it can run.
struct processor_limits {
    const char *part; // "7447A/7448", "e500mc", … ; "unknown" for a name of no known part
    int threads;
    int fastest_clock_mhz;
    double instructions_per_cycle;
    unsigned kernels; // a bit per simd_kind, kernel_bit
};
const processor_limits &processor_limits_of(std::string_view cpu);
// The limits a run is held to: its processor's; under an emulator, those of a name of no known
// part, since the host's processor did the work.
const processor_limits &run_limits(const submission &s);

constexpr unsigned kernel_bit(simd_kind k)
{
    return 1u << static_cast<unsigned>(k);
}

// Whether the processor a name states can run the kernel; any kernel for a name of no known part.
bool runs_kernel(std::string_view cpu, simd_kind kernel);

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

// The most units a second (millions) that one thread of the run's processor can do on this row:
// its core's instructions a cycle (one for a row of dependent units) at its fastest clock, or at
// the clock the texts state when that is slower, a tenth more, over the row's instructions per
// unit. A name of no known PowerPC part (or a run under an emulator) is held to 16 times 8
// instructions a cycle at 5 GHz, whatever clock it states.
double rate_ceiling(figure_key k, const submission &s, int stated_clock_mhz);

// The first physical limit the document breaks, as a verdict's row and reason; an empty reason
// when it breaks none.
struct limit_breach {
    std::string row; // "raw.native_integer.all", or "" for the machine as a whole
    std::string reason;
};
limit_breach physical_limit_breach(const submission &s, int stated_clock_mhz);

// A run whose RAW Extended Instructions measurement (in this thread mode) is the work of a kernel
// that the processor named lacks: "raw_tests[4] Extended Instructions multicore: the checksum is
// that of the AltiVec kernel, which no 750 (G3) has". An empty reason when the part has it.
limit_breach kernel_breach(std::string_view cpu, simd_kind kernel,
                           thread_mode mode = thread_mode::multicore);
