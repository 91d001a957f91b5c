#include "results/verification/limits.h"

#include <cstdio>

#include "results/verification/row_facts.h"
#include "results/view/machine.h"
#include "results/view/text.h"

namespace {

// Each part, by a word its names carry, and the largest machine made of it. The first entry
// whose word the name contains decides; the names the Linux kernel prints come first.
struct part_entry {
    const char *word; // lower case
    processor_limits limits;
};
// clang-format off
const part_entry parts[] = {
    {"power10",   {"POWER10", 1024}},           // 240 cores of 8 threads; a document counts 1024
    {"power9",    {"POWER9", 1024}},            // 192 cores of 4 (or 96 of 8)
    {"power8",    {"POWER8", 1024}},            // 192 cores of 8
    {"power7",    {"POWER7", 1024}},            // 256 cores of 4
    {"power6",    {"POWER6", 128}},             // 64 cores of 2
    {"power5",    {"POWER5", 128}},             // 64 cores of 2
    {"power4",    {"POWER4", 32}},              // 32 cores of 1
    {"e6500",     {"e6500", 24}},               // T4240: 12 cores of 2
    {"e5500",     {"e5500", 4}},                // P5040, T1042: 4 cores
    {"e500mc",    {"e500mc", 8}},               // P4080: 8 cores
    {"e500",      {"e500v1/v2", 2}},            // MPC8572, P2020: 2 cores
    {"e600",      {"e600", 2}},                 // MPC8641D: 2 cores
    {"e300",      {"e300", 1}},
    {"970",       {"970 (G5)", 4}},             // Power Mac G5 Quad: two dual-core 970MP
    {"cell",      {"Cell", 4}},                 // blades with two Cells of 2 PPE threads
    {"pa6t",      {"PA6T", 2}},                 // PA6T-1682M: 2 cores
    {"espresso",  {"750CL (Espresso)", 3}},     // Wii U: 3 cores
    {"broadway",  {"750CL (Broadway)", 1}},
    {"gekko",     {"750CL (Gekko)", 1}},
    {"750cl",     {"750CL", 3}},                // the Wii U's three-core form
    {"7448",      {"7447A/7448", 4}},           // boards of 2 to 4 G4s
    {"7447",      {"7447A/7448", 4}},
    {"7445",      {"7445/7455", 4}},
    {"7455",      {"7445/7455", 4}},
    {"7457",      {"7457", 4}},
    {"7450",      {"7450", 4}},
    {"7451",      {"7450", 4}},
    {"7441",      {"7441", 4}},
    {"7440",      {"7440", 4}},
    {"7410",      {"7400/7410", 4}},
    {"7400",      {"7400/7410", 4}},
    {"g4",        {"G4", 4}},
    {"750",       {"750 (G3)", 2}},             // 740, 745, 750, 755, 750CX/CXe/FX/GX
    {"740",       {"750 (G3)", 2}},
    {"g3",        {"750 (G3)", 2}},
    {"g5",        {"970 (G5)", 4}},
    {"604",       {"604", 8}},                  // SMP servers of up to 8
    {"603",       {"603", 2}},                  // the BeBox: two 603s
    {"601",       {"601", 8}},
    {"power",     {"POWER", 1024}},
};
// clang-format on

// A name of no known part could be any processor.
const processor_limits unknown = {"unknown", static_cast<int>(document_thread_limit)};

// Another maker's processor (an x86 development run, say) may move up to 64 bytes an instruction
// where the loops counted below move 4 to 8, at clocks to 6 GHz: it is held to 16 times a
// PowerPC core's ceiling at the fastest clock.
constexpr double other_processor_factor = 16.0;

} // namespace

const processor_limits &processor_limits_of(std::string_view cpu)
{
    const std::string name = ascii_lowered(cpu);
    // Only a PowerPC name is looked up: other makers' numbers ("AMD EPYC 7451") are no 7450s.
    if (processor_family(cpu) == "other" && name.find("pa6t") == std::string::npos)
        return unknown;
    for (const part_entry &p : parts)
        if (name.find(p.word) != std::string::npos)
            return p.limits;
    return unknown;
}

double instructions_per_unit(figure_key k)
{
    const row_fact &f = row_facts[k.row];
    return k.set == test_set::raw ? f.raw_instructions_per_unit : f.real_instructions_per_unit;
}

double rate_ceiling(figure_key k, std::string_view cpu, int stated_clock_mhz)
{
    const bool powerpc = &processor_limits_of(cpu) != &unknown;
    const double clock = powerpc && stated_clock_mhz > 0 && stated_clock_mhz < fastest_clock_mhz
                             ? stated_clock_mhz * 1.1
                             : fastest_clock_mhz;
    const double per_cycle = row_facts[k.row].dependent ? 1.0 : most_instructions_per_cycle;
    return (powerpc ? 1.0 : other_processor_factor) * per_cycle * clock / instructions_per_unit(k);
}

limit_breach physical_limit_breach(const submission &s, int stated_clock_mhz)
{
    const processor_limits &limits = processor_limits_of(s.cpu);
    if (s.cpu_threads > limits.threads)
        return {"", std::to_string(s.cpu_threads) + " threads: more than any machine with " +
                        (&limits == &unknown ? std::string("this processor")
                                             : "a " + std::string(limits.part)) +
                        " has (" + std::to_string(limits.threads) + ")"};
    for (int i = 0; i < figure_count; ++i) {
        const figure_key k = figure_at(i);
        const measurement &m = s.results[i];
        const std::string where = std::string(test_set_name(k.set)) + "_tests[" +
                                  std::to_string(k.row) + "] " + tests[k.row].name + " " +
                                  thread_mode_name(k.mode);
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2g", m.seconds);
        if (m.seconds < least_run_seconds)
            return {figure_name(k), where + ": a measurement of " + seconds +
                                        " s; the program's are at least 0.13 s (three runs, the "
                                        "first of at least 0.4 s)"};
        if (m.seconds > most_run_seconds)
            return {figure_name(k),
                    where + ": a measured run of " + seconds + " s, longer than any real run"};
        if (m.rate / m.threads > rate_ceiling(k, s.cpu, stated_clock_mhz))
            return {figure_name(k), where + ": faster than any " +
                                        (&limits == &unknown ? "processor" : "PowerPC core") +
                                        " could run " + tests[k.row].name};
    }
    return {};
}
