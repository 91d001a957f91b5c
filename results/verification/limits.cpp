#include "results/verification/limits.h"

#include <algorithm>
#include <cstdio>

#include "results/verification/row_facts.h"
#include "results/view/machine.h"
#include "results/view/text.h"

namespace {

constexpr unsigned scalar = kernel_bit(simd_kind::scalar);
constexpr unsigned altivec = scalar | kernel_bit(simd_kind::altivec);
constexpr unsigned vsx = altivec | kernel_bit(simd_kind::vsx);
constexpr unsigned paired = scalar | kernel_bit(simd_kind::paired_single);

// Each part once: the largest machine made of it, the fastest clock it was sold at (MHz), the
// instructions its core dispatches in a cycle, a branch folded or dispatched beside them counted
// (the widest core it was sold with; where one thread's share is not published, the core's), and
// the kernels it can run. The README names the sources.
// clang-format off
constexpr processor_limits power10     {"POWER10",          1024, 4150, 16, vsx};     // 240 cores of 8 threads; a document counts 1024
constexpr processor_limits power9      {"POWER9",           1024, 4000, 12, vsx};     // 192 cores of 4 (or 96 of 8)
constexpr processor_limits power8      {"POWER8",           1024, 4350,  8, vsx};     // 192 cores of 8
constexpr processor_limits power7      {"POWER7",           1024, 4420,  6, vsx};     // 256 cores of 4
constexpr processor_limits power6      {"POWER6",            128, 5000,  7, altivec}; // 64 cores of 2
constexpr processor_limits power5      {"POWER5",            128, 2300,  5, scalar};  // 64 cores of 2
constexpr processor_limits power4      {"POWER4",             32, 1900,  5, scalar};  // 32 cores of 1
constexpr processor_limits power_any   {"POWER",            1024, 5000, 16, vsx};     // a generation not named: any of them
constexpr processor_limits e6500       {"e6500",              24, 1800,  4, altivec}; // T4240: 12 cores of 2
constexpr processor_limits e5500       {"e5500",               4, 2200,  2, scalar};  // P5040, T1042: 4 cores
constexpr processor_limits e500mc      {"e500mc",              8, 1500,  2, scalar};  // P4080: 8 cores
constexpr processor_limits e500        {"e500v1/v2",           2, 1500,  2, scalar};  // MPC8572, P2020: 2 cores
constexpr processor_limits e600        {"e600",                2, 1500,  4, altivec}; // MPC8641D: 2 cores
constexpr processor_limits e300        {"e300",                1,  800,  3, scalar};
constexpr processor_limits g5          {"970 (G5)",            4, 2700,  5, altivec}; // Power Mac G5 Quad: two dual-core 970MP
constexpr processor_limits cell        {"Cell",                4, 3200,  2, altivec}; // blades with two Cells of 2 PPE threads
constexpr processor_limits pa6t        {"PA6T",                2, 2000,  4, altivec}; // PA6T-1682M: 2 cores
constexpr processor_limits espresso    {"750CL (Espresso)",    3, 1250,  3, paired};  // Wii U: 3 cores
constexpr processor_limits broadway    {"750CL (Broadway)",    1,  729,  3, paired};
constexpr processor_limits gekko       {"750CL (Gekko)",       1,  486,  3, paired};
constexpr processor_limits g3_750cl    {"750CL",               3, 1250,  3, paired};  // the Wii U's three-core form
constexpr processor_limits g4_7448     {"7447A/7448",          4, 1700,  4, altivec}; // boards of 2 to 4 G4s
constexpr processor_limits g4_7455     {"7445/7455",           4, 1420,  4, altivec};
constexpr processor_limits g4_7457     {"7457",                4, 1500,  4, altivec};
constexpr processor_limits g4_7450     {"7450",                4, 1000,  4, altivec};
constexpr processor_limits g4_7441     {"7441",                4, 1000,  4, altivec};
constexpr processor_limits g4_7440     {"7440",                4, 1000,  4, altivec};
constexpr processor_limits g4_7400     {"7400/7410",           4,  600,  3, altivec};
constexpr processor_limits g4_any      {"G4",                  4, 1700,  4, altivec}; // any of the G4s above
constexpr processor_limits g3          {"750 (G3)",            2, 1100,  3, scalar};  // 740, 745, 750, 755, 750CX/CXe/FX/GX
constexpr processor_limits ppc604      {"604",                 8,  400,  4, scalar};  // SMP servers of up to 8
constexpr processor_limits ppc603      {"603",                 2,  300,  3, scalar};  // the BeBox: two 603s
constexpr processor_limits ppc601      {"601",                 8,  120,  3, scalar};
// clang-format on

// The words a part's names carry. The first whose word the name contains decides; the names
// the Linux kernel prints come first.
struct part_word {
    const char *word; // lower case
    const processor_limits *limits;
};
// clang-format off
const part_word part_words[] = {
    {"power10", &power10}, {"power9", &power9}, {"power8", &power8}, {"power7", &power7},
    {"power6", &power6},   {"power5", &power5}, {"power4", &power4},
    {"e6500", &e6500},     {"e5500", &e5500},   {"e500mc", &e500mc}, {"e500", &e500},
    {"e600", &e600},       {"e300", &e300},     {"970", &g5},        {"cell", &cell},
    {"pa6t", &pa6t},       {"espresso", &espresso}, {"broadway", &broadway}, {"gekko", &gekko},
    {"750cl", &g3_750cl},  {"7448", &g4_7448},  {"7447", &g4_7448},  {"7445", &g4_7455},
    {"7455", &g4_7455},    {"7457", &g4_7457},  {"7450", &g4_7450},  {"7451", &g4_7450},
    {"7441", &g4_7441},    {"7440", &g4_7440},  {"7410", &g4_7400},  {"7400", &g4_7400},
    {"g4", &g4_any},       {"750", &g3},        {"740", &g3},        {"g3", &g3},
    {"g5", &g5},           {"604", &ppc604},    {"603", &ppc603},    {"601", &ppc601},
    {"power", &power_any},
};
// clang-format on

// A name of no known part could be any processor, with any kernel.
const processor_limits unknown = {"unknown", static_cast<int>(document_thread_limit), 0, 0.0,
                                  vsx | paired};

// Another maker's processor (an x86 development run, say) may move up to 64 bytes an instruction
// where the loops counted below move 4 to 8, at clocks to 6 GHz: it is held to 16 times 8
// instructions a cycle at 5 GHz.
constexpr double other_processor_factor = 16.0;
constexpr double other_instructions_per_cycle = 8.0;
constexpr double other_clock_mhz = 5000.0;

// A stated clock is rounded ("1.67 GHz"), and parts ran a little over their rating in some
// machines: a tenth more.
constexpr double clock_margin = 1.1;

// "a 750 (G3)", "an e500mc".
std::string with_article(const char *part)
{
    return (part[0] == 'e' ? "an " : "a ") + std::string(part);
}

// The clock a part's run is held to: the one its texts state, up to the part's fastest.
int held_clock_mhz(const processor_limits &p, int stated_clock_mhz)
{
    return stated_clock_mhz > 0 ? std::min(stated_clock_mhz, p.fastest_clock_mhz)
                                : p.fastest_clock_mhz;
}

// "raw_tests[4] Extended Instructions multicore": a measurement as reasons name it.
std::string measurement_where(figure_key k)
{
    return std::string(test_set_name(k.set)) + "_tests[" + std::to_string(k.row) + "] " +
           tests[k.row].name + " " + thread_mode_name(k.mode);
}

const char *kernel_label(simd_kind k)
{
    switch (k) {
    case simd_kind::altivec:
        return "AltiVec";
    case simd_kind::vsx:
        return "VSX";
    case simd_kind::paired_single:
        return "paired-single";
    case simd_kind::scalar:
        break;
    }
    return "scalar";
}

} // namespace

const processor_limits &processor_limits_of(std::string_view cpu)
{
    const std::string name = ascii_lowered(cpu);
    // Only a PowerPC name is looked up: other makers' numbers ("AMD EPYC 7451") are no 7450s.
    if (processor_family(cpu) == "other" && name.find("pa6t") == std::string::npos)
        return unknown;
    for (const part_word &p : part_words)
        if (name.find(p.word) != std::string::npos)
            return *p.limits;
    return unknown;
}

double instructions_per_unit(figure_key k)
{
    const row_fact &f = row_facts[k.row];
    return k.set == test_set::raw ? f.raw_instructions_per_unit : f.real_instructions_per_unit;
}

bool runs_kernel(std::string_view cpu, simd_kind kernel)
{
    return (processor_limits_of(cpu).kernels & kernel_bit(kernel)) != 0;
}

const processor_limits &run_limits(const submission &s)
{
    return names_emulator(s.model, s.cpu) ? unknown : processor_limits_of(s.cpu);
}

double rate_ceiling(figure_key k, const submission &s, int stated_clock_mhz)
{
    const processor_limits &p = run_limits(s);
    const bool dependent = row_facts[k.row].dependent;
    if (&p == &unknown)
        return other_processor_factor * (dependent ? 1.0 : other_instructions_per_cycle) *
               other_clock_mhz / instructions_per_unit(k);
    return (dependent ? 1.0 : p.instructions_per_cycle) * held_clock_mhz(p, stated_clock_mhz) *
           clock_margin / instructions_per_unit(k);
}

limit_breach physical_limit_breach(const submission &s, int stated_clock_mhz)
{
    const processor_limits &limits = run_limits(s);
    if (s.cpu_threads > limits.threads)
        return {"", std::to_string(s.cpu_threads) + " threads: more than any machine with " +
                        (&limits == &unknown ? std::string("this processor")
                                             : with_article(limits.part)) +
                        " has (" + std::to_string(limits.threads) + ")"};
    for (int i = 0; i < figure_count; ++i) {
        const figure_key k = figure_at(i);
        const measurement &m = s.results[i];
        const std::string where = measurement_where(k);
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2g", m.seconds);
        if (m.seconds < least_run_seconds)
            return {figure_name(k), where + ": a measurement of " + seconds +
                                        " s; the program's are at least 0.13 s (three runs, the "
                                        "first of at least 0.4 s)"};
        if (m.seconds > most_run_seconds)
            return {figure_name(k),
                    where + ": a measured run of " + seconds + " s, longer than any real run"};
        if (m.rate / m.threads > rate_ceiling(k, s, stated_clock_mhz))
            return {figure_name(k),
                    where + ": faster than " +
                        (&limits == &unknown
                             ? std::string("any processor")
                             : with_article(limits.part) + " at " +
                                   std::to_string(held_clock_mhz(limits, stated_clock_mhz)) +
                                   " MHz") +
                        " could run " + tests[k.row].name};
    }
    return {};
}

limit_breach kernel_breach(std::string_view cpu, simd_kind kernel, thread_mode mode)
{
    if (runs_kernel(cpu, kernel))
        return {};
    const figure_key k = {test_set::raw, extended_instructions, mode};
    return {figure_name(k), measurement_where(k) + ": the checksum is that of the " +
                                kernel_label(kernel) + " kernel, which no " +
                                processor_limits_of(cpu).part + " has"};
}
