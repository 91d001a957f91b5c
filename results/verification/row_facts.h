#pragma once

// What the service knows of each catalogue row, in one table in the catalogue's order and tied to
// the catalogue when this file is compiled: a row added, dropped or moved there, or an entry left
// out here, fails to build instead of reaching a check as a zero that switches it off.

#include <array>
#include <string_view>

#include "harness/catalogue.h"

// Rows by catalogue position.
enum row_id : int {
    native_integer,
    wide_integer,
    floating_point,
    primes,
    extended_instructions,
    compression,
    encryption,
    physics,
    sorting,
    memory_latency,
    memory_bandwidth,
    row_ids
};
static_assert(row_ids == test_count);

// Work the verifier recomputes, by what one unit of it costs (reference_cost): one iteration's
// 100,000 steps or passes, one time step, 1 MiB, one ring built and walked. `cost_none`: the row
// has a short cut and costs nothing that grows with its count.
enum cost_kind : int {
    cost_none,
    cost_int32,
    cost_wide,
    cost_mix,
    cost_altivec,
    cost_float_model,
    cost_physics_real,
    cost_physics_raw,
    cost_crypto,
    cost_ring,
    cost_kinds
};

// CPU-seconds a unit of each kind takes on the reference machine (one core of a 2-core x86-64
// development machine of 2026, as timed at the start of each verification before they were fixed
// here, a tenth added). Fixed, so that a document costs the same on every start and every
// instance, whatever else the machine does.
inline constexpr auto reference_cost = std::to_array<double>({
    0.0,     // cost_none
    0.00026, // cost_int32
    0.00044, // cost_wide
    0.00016, // cost_mix
    0.00028, // cost_altivec
    0.0023,  // cost_float_model
    0.0011,  // cost_physics_real
    0.0011,  // cost_physics_raw
    0.0017,  // cost_crypto
    0.03,    // cost_ring
});
static_assert(reference_cost.size() == cost_kinds);

// One row. Every member is given by the constructor, so an entry cannot leave one out.
struct row_fact {
    row_id row;
    const char *id;
    // The verifier's work for a measurement of the REAL suite, and of the RAW suite (for Extended
    // Instructions, its scalar kernel's; the vector kernels' are the kernels' own).
    cost_kind real_cost;
    cost_kind raw_cost;
    // Whether the verifier has an exact short cut for the row's checksum.
    bool short_cut;
    // Instructions that the loop executes per unit of the figure, the least of its forms in the
    // static PowerPC build's disassembly, for the REAL suite and the RAW kernels; work the counts
    // leave out (the library's square root and 64-bit division) only makes the true figure larger.
    double real_instructions_per_unit;
    double raw_instructions_per_unit;
    // Each unit waits for the one before (a dependent load): at most one a cycle, whatever the
    // core's width.
    bool dependent;

    consteval row_fact(row_id r, const char *i, cost_kind real, cost_kind raw, bool cut,
                       double real_per_unit, double raw_per_unit, bool dep)
        : row(r), id(i), real_cost(real), raw_cost(raw), short_cut(cut),
          real_instructions_per_unit(real_per_unit), raw_instructions_per_unit(raw_per_unit),
          dependent(dep)
    {
    }
};

// clang-format off
inline constexpr auto row_facts = std::to_array<row_fact>({
    //  row                    id                       REAL cost          RAW cost          short  instr/unit REAL and RAW       dependent
    {native_integer,        "native_integer",        cost_int32,        cost_int32,        false, 17.0 / 16, 17.0 / 16, false},  // 17 a step of 16 operations
    {wide_integer,          "wide_integer",          cost_wide,         cost_wide,         false, 63.0 / 24, 63.0 / 24, false},  // 63 a step of 24, besides two __udivdi3
    {floating_point,        "floating_point",        cost_none,         cost_none,         true,  39.0 / 20, 39.0 / 20, false},  // 39 a step of 20, besides two sqrt
    {primes,                "primes",                cost_none,         cost_none,         true,  2.0,       2.0,       false},  // a mark of 2 a candidate at least
    {extended_instructions, "extended_instructions", cost_mix,          cost_mix,          false, 25.0 / 32, 8.0 / 32,  false},  // the mix 25 a step of 32; a vector pass 8
    {compression,           "compression",           cost_none,         cost_none,         true,  5.0,       5.0,       false},  // 5 a byte extending a match, 13 finding none
    {encryption,            "encryption",            cost_crypto,       cost_crypto,       false, 15.0,      15.0,      false},  // the 20 rounds alone, 970 a 64-byte block
    {physics,               "physics",               cost_physics_real, cost_physics_raw,  false, 27.0,      27.0,      false},  // 27 a pair, besides a square root
    {sorting,               "sorting",               cost_none,         cost_none,         true,  5.0,       5.0,       false},  // 19 a sift level of 2 comparisons
    {memory_latency,        "memory_latency",        cost_ring,         cost_ring,         true,  1.0,       1.0,       true},   // a cycle an access at the very least
    {memory_bandwidth,      "memory_bandwidth",      cost_none,         cost_none,         true,  6.5 / 12,  6.5 / 12,  false},  // 13 a pair of 12-byte triad elements
});
// clang-format on
static_assert(row_facts.size() == test_count);

constexpr bool row_facts_follow_catalogue()
{
    for (int i = 0; i < test_count; ++i) {
        const row_fact &f = row_facts[i];
        if (f.row != i || std::string_view(f.id) != catalogue_ids[i] ||
            !(f.real_instructions_per_unit > 0.0) || !(f.raw_instructions_per_unit > 0.0) ||
            (f.real_cost == cost_none) != (f.raw_cost == cost_none))
            return false;
    }
    return true;
}
static_assert(row_facts_follow_catalogue(),
              "row_facts must describe the catalogue's rows in order");
