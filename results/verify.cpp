/*
 * Recomputes the checksums a submitted document claims and compares them, giving a verdict. Each
 * figure goes from verify_submission to measurement_checksum, which works out one thread's value
 * in single_checksum and multiplies it, or adds up ring positions for the pointer chase. One
 * session per document carries the budget, the stop flag and the results already computed. A
 * helper that returns false may have been refused the work, so the session's stopped and
 * over_budget flags must be read before a false counts as a disagreement.
 */
#include "results/verify.h"
#include "results/verify_inputs.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/workspace.h"
#include "results/text.h"
#include "workloads/chase_ring.h"
#include "workloads/compress.h"
#include "workloads/fp_math.h"
#include "workloads/inputs.h"
#include "workloads/physics.h"
#include "workloads/sieve.h"
#include "workloads/simd_mix.h"
#include "workloads/sort.h"
#include "workloads/workloads.h"

namespace {

// Rows by catalogue position, tied to the catalogue when this file is compiled.
enum row_id {
    // The values index catalogue_ids and tests directly, so their order matters; row_ids comes
    // last and so equals the number of rows.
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
constexpr bool catalogue_row(row_id row, std::string_view id)
{
    return catalogue_ids[row] == id;
}
// Adding, removing or reordering a catalogue row without changing the enum stops the build here,
// instead of checking figures with another row's computation.
static_assert(row_ids == test_count);
static_assert(catalogue_row(native_integer, "native_integer") &&
              catalogue_row(wide_integer, "wide_integer") &&
              catalogue_row(floating_point, "floating_point") && catalogue_row(primes, "primes") &&
              catalogue_row(extended_instructions, "extended_instructions") &&
              catalogue_row(compression, "compression") &&
              catalogue_row(encryption, "encryption") && catalogue_row(physics, "physics") &&
              catalogue_row(sorting, "sorting") &&
              catalogue_row(memory_latency, "memory_latency") &&
              catalogue_row(memory_bandwidth, "memory_bandwidth"));

constexpr std::uint64_t steps_per_iteration = 100000;
constexpr std::uint64_t accesses_per_iteration = 1000000;
// The block counter wraps at 2^32 after 262,144 iterations and the checksum is an XOR, so two
// whole cycles cancel.
constexpr std::uint64_t crypto_period = 2 * 262144;
// From the third step on the floating-point chain repeats its state exactly.
constexpr std::uint64_t fp_settled_steps = 1000;

// states[n] holds the block after n passes, so a count inside the trace is a lookup. Beyond it, a
// settled trace answers with its last state, and an unsettled one runs only the passes still
// missing: with 5 states, 3 passes read states[3], while 9 passes start from states[4] and run 5
// more. The trace must hold at least one state.
std::uint64_t float_model_checksum(const float_trace &trace,
                                   void (*model)(std::uint64_t, std::uint8_t *),
                                   std::uint64_t passes)
{
    if (passes < trace.states.size())
        return xor_of_words(trace.states[passes].data());
    if (trace.settled)
        return xor_of_words(trace.states.back().data());
    // A copy, because the model advances the block in place and the trace is shared by all who use
    // these inputs.
    alignas(64) simd_block block = trace.states.back();
    model(passes - (trace.states.size() - 1), block.data());
    return xor_of_words(block.data());
}

// The computations behind one document, with what they have cost so far; the same work asked
// twice (the RAW and REAL suites share a loop, or two counts agree) is done once.
struct session {
    session(const verification_inputs &i, const verify_limits &l, const std::atomic<bool> *s)
        : in(i), limits(l), stop(s)
    {
    }

    // Inputs and limits are held by reference and must outlive the session.
    const verification_inputs &in;
    const verify_limits &limits;
    const std::atomic<bool> *stop;
    // Spending is the difference between two readings of the calling thread's CPU time, so a
    // session has to stay on the thread that made it.
    double start = thread_cpu_seconds();
    // Keyed by cost kind and units alone. Work whose result also depends on something else, such
    // as the suite, needs a kind of its own, as the two physics loops have.
    std::map<std::pair<int, std::uint64_t>, std::uint64_t> done;
    bool over_budget = false;
    bool stopped = false;

    double spent() const { return thread_cpu_seconds() - start; }

    // False (and the reason noted) when the work would take the document past its budget or
    // the service is stopping; the work is then not started.
    bool affordable(double estimate)
    {
        // The flag is read only before a piece of work starts; work already running is not
        // interrupted. Relaxed order is enough because no other data is published through the
        // flag.
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            stopped = true;
            return false;
        }
        // Refuses on the estimate, before any time is used: with a limit of 60 and 50 spent, an
        // estimate of 10 is let through and one of 15 is not.
        if (spent() + estimate > limits.cpu_seconds) {
            over_budget = true;
            return false;
        }
        return true;
    }

    // Returns a remembered result or runs the work and remembers it. When it returns false, the
    // value is left untouched and one of the two flags says why.
    template <class F>
    bool compute(cost_kind kind, std::uint64_t units, F work, std::uint64_t *value)
    {
        const auto key = std::make_pair(static_cast<int>(kind), units);
        // The lookup comes before the budget check, so a repeated request costs nothing and
        // succeeds even when no further work would be allowed.
        if (auto it = done.find(key); it != done.end()) {
            *value = it->second;
            return true;
        }
        if (!affordable(static_cast<double>(units) * in.unit_cost[kind]))
            return false;
        *value = work();
        done.emplace(key, *value);
        return true;
    }
};

// The one-thread checksum of a row at a count; false when the session may not do the work.
bool single_checksum(session &s, test_set set, int row, std::uint64_t iterations, simd_kind kernel,
                     std::uint64_t *value)
{
    const verification_inputs &in = s.in;
    const int suite = static_cast<int>(set);
    const bool raw = set == test_set::raw;
    const std::uint64_t steps = iterations * steps_per_iteration;
    switch (row) {
    case native_integer:
        return s.compute(
            cost_int32, iterations, [&] { return run_int32(iterations, nullptr); }, value);
    case wide_integer:
        // The REAL loop is the RAW kernel's portable form.
        return s.compute(
            cost_wide, iterations, [&] { return steps == 0 ? 0 : kr_int_math_portable(steps); },
            value);
    // One iteration is already 100,000 steps, so it is cut to 1,000; zero iterations stay at zero
    // steps. The work is so small that it bypasses the budget.
    case floating_point: {
        const std::uint64_t settled = std::min(steps, fp_settled_steps);
        *value = raw ? kr_fp_math_portable(settled) : fp_math_chain(settled);
        return true;
    }
    // Each iteration adds the same count, so one multiplication, wrapping at 64 bits, replaces the
    // loop.
    case primes:
        *value = iterations * in.prime_count[suite];
        return true;
    case extended_instructions: {
        // Answered before a kernel is chosen: the AltiVec and model paths below would fold the
        // words of a block even though no step had run.
        if (steps == 0) {
            *value = 0;
            return true;
        }
        const std::uint64_t units = iterations + 1;
        // The REAL suite ignores the kernel and shares this loop with the scalar RAW kernel, so
        // equal counts in both suites are computed once.
        if (!raw || kernel == simd_kind::scalar)
            return s.compute(
                cost_mix, units,
                [&] {
                    // Each run starts from its own copy, since the loop changes the block and the
                    // source must stay as prepared.
                    alignas(64) simd_block block = in.simd_source;
                    return static_cast<std::uint64_t>(simd_mix(steps, block.data()));
                },
                value);
        if (kernel == simd_kind::altivec)
            return s.compute(
                cost_altivec, units,
                [&] {
                    alignas(64) simd_block block = in.simd_source;
                    kr_simd_altivec_kernel_portable(steps, block.data());
                    return xor_of_words(block.data());
                },
                value);
        // The trace and the model must belong to the same kernel: index 0 is paired-single and
        // index 1 is VSX.
        const bool ps = kernel == simd_kind::paired_single;
        const float_trace &trace = in.traces[ps ? 0 : 1];
        const auto model = ps ? kr_simd_ps_kernel_portable : kr_simd_vsx_kernel_portable;
        // Only a model that never settles within its trace has work left to do.
        const std::uint64_t left = trace.settled || steps < trace.states.size() ? 0 : units;
        // When the trace already holds the answer the estimate is zero, but the call still notices
        // a stop or a budget already overrun. This path does not go through compute, so its result
        // is not remembered.
        if (!s.affordable(static_cast<double>(left) * in.unit_cost[cost_float_model]))
            return false;
        *value = float_model_checksum(trace, model, steps);
        return true;
    }
    case compression:
        *value = iterations * in.compress_estimate[suite];
        return true;
    case encryption: {
        // Only the remainder is run: 524,290 iterations become 2. The remainder is also the key,
        // so counts a whole period apart share one result.
        const std::uint64_t reduced = iterations % crypto_period;
        return s.compute(
            cost_crypto, reduced,
            [&] {
                std::vector<std::uint8_t> cipher(cipher_bytes);
                return encrypt_iterations(in.key.data(), reduced, cipher.data());
            },
            value);
    }
    case physics:
        return s.compute(
            raw ? cost_physics_raw : cost_physics_real, iterations,
            [&] {
                // The bodies are advanced in place, so each run works on a copy of the prepared
                // starting positions.
                std::vector<body> bodies = in.bodies;
                if (raw)
                    return kr_physics_portable(bodies.data(), body_count, iterations);
                return iterations == 0 ? 0 : advance_bodies(bodies.data(), iterations);
            },
            value);
    // Equal hashes cancel in pairs: 7 iterations leave the suite's hash, 8 leave 0.
    case sorting:
        *value = (iterations & 1) != 0 ? in.sort_hash[suite] : 0;
        return true;
    case memory_bandwidth: {
        // Narrowing to 32 bits loses nothing, because 1,048,576 is 2^20 and divides 2^32. For
        // example, 11 iterations give 1,152,019, which reduces to index 103,443. The table
        // therefore needs an entry for every index below 2^20.
        const std::uint32_t k = (static_cast<std::uint32_t>(iterations) * 104729u) % 1048576u;
        *value = in.stream_bits[k];
        return true;
    }
    // The pointer chase ends up here too; measurement_checksum handles it before calling this
    // function.
    default:
        return false;
    }
}

// The checksum of a whole measurement: every row but the pointer chase sums `threads` equal
// values; each chase thread follows its own workspace's ring.
bool measurement_checksum(session &s, test_set set, int row, std::uint64_t iterations,
                          std::int32_t threads, simd_kind kernel, std::uint64_t *value)
{
    if (row != memory_latency) {
        // The work is done for one thread and scaled, so a run on many threads costs no more to
        // check than a run on one.
        std::uint64_t one = 0;
        if (!single_checksum(s, set, row, iterations, kernel, &one))
            return false;
        *value = one * static_cast<std::uint64_t>(threads);
        return true;
    }
    const std::uint64_t accesses = iterations * accesses_per_iteration;
    // Only rings beyond the kept ones are charged: three threads more than kept_rings are charged
    // as three rings.
    const std::size_t made = threads > static_cast<std::int32_t>(kept_rings)
                                 ? static_cast<std::size_t>(threads) - kept_rings
                                 : 0;
    if (!s.affordable(static_cast<double>(made) * s.in.unit_cost[cost_ring]))
        return false;
    // Each ring position is widened to 64 bits and turned from an element index into a byte
    // offset, so position 5 adds 20.
    std::uint64_t sum = 0;
    for (std::int32_t t = 0; t < threads; ++t)
        sum += std::uint64_t{ring_position(s.in, static_cast<std::size_t>(t), accesses)} *
               sizeof(std::uint32_t);
    *value = sum;
    return true;
}

// Selects the rows for the first pass of verify_submission; the others wait for the second. A row
// listed here should stay cheap at any iteration count.
bool has_short_cut(int row)
{
    return row == floating_point || row == primes || row == compression || row == sorting ||
           row == memory_latency || row == memory_bandwidth;
}

std::string mismatch_reason(figure_key k, const measurement &m, std::uint64_t expected)
{
    return std::string(k.set == test_set::raw ? "raw_tests[" : "real_tests[") +
           std::to_string(k.row) + "] " + tests[k.row].name + " " + thread_mode_name(k.mode) +
           ": checksum " + std::to_string(m.checksum) + " is not " + std::to_string(expected) +
           ", the checksum of " + std::to_string(m.iterations) + " iterations on " +
           std::to_string(m.threads) + (m.threads == 1 ? " thread" : " threads");
}

} // namespace

std::uint64_t expected_checksum(const verification_inputs &inputs, test_set set, int row,
                                std::uint64_t iterations, std::int32_t threads, simd_kind kernel)
{
    // With this budget and no stop flag no work is refused, so the result of the call below can be
    // ignored; a row outside the catalogue leaves the value at 0. The limits need a name because
    // the session keeps a reference to them.
    const verify_limits unlimited{1e30, document_thread_limit};
    session s{inputs, unlimited, nullptr};
    std::uint64_t value = 0;
    measurement_checksum(s, set, row, iterations, threads, kernel, &value);
    return value;
}

verdict verify_submission(const verification_inputs &inputs, const submission &doc,
                          const verify_limits &limits, const std::atomic<bool> *stop)
{
    // The state stays pending until one of the outcomes below sets it, which is what the return
    // after a stop relies on.
    verdict v;
    session s{inputs, limits, stop};
    // Decided before any checksum is computed, so a refused document costs next to nothing.
    if (doc.cpu_threads > limits.thread_limit) {
        v.state = verify_state::unverifiable;
        v.reason = "the run used " + std::to_string(doc.cpu_threads) +
                   " threads; this service verifies runs of up to " +
                   std::to_string(limits.thread_limit);
        return v;
    }

    // The kernel the RAW suite chose, tried cheapest first; AltiVec first where the processor
    // name says so. The same kernel must explain both measurements of the row.
    std::vector<simd_kind> candidates = {simd_kind::paired_single, simd_kind::vsx,
                                         simd_kind::scalar, simd_kind::altivec};
    // Only the last two places change: AltiVec is then tried third and the scalar kernel last.
    if (ascii_lowered(doc.cpu).find("altivec") != std::string::npos)
        std::swap(candidates[2], candidates[3]);
    bool kernel_known = false;
    simd_kind kernel = simd_kind::scalar;

    // Closed forms first, so that a forged document is usually caught before any long work;
    // then the rows that run in full, only as far as the first disagreement found.
    int first_bad = figure_count;
    std::uint64_t bad_expected = 0;
    // first_bad is also the bound of the inner loop. If the first pass finds figure 20 wrong, the
    // second looks only at figures 0 to 19, and a disagreement at 7 replaces it. What remains is
    // the earliest disagreement in document order.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < first_bad; ++i) {
            const figure_key k = figure_at(i);
            if (has_short_cut(k.row) != (pass == 0))
                continue;
            const measurement &m = doc.results[i];
            std::uint64_t expected = 0;
            bool ok = true;
            // The first RAW measurement of this row fixes the kernel; the later one takes the
            // other branch and is held to that choice.
            if (k.set == test_set::raw && k.row == extended_instructions && !kernel_known) {
                ok = false;
                for (simd_kind candidate : candidates) {
                    // A refusal ends the search with ok still false; the flags tested below keep
                    // it from being reported as a mismatch.
                    if (!measurement_checksum(s, k.set, k.row, m.iterations, m.threads, candidate,
                                              &expected))
                        break;
                    if (expected == m.checksum) {
                        kernel = candidate;
                        kernel_known = ok = true;
                        break;
                    }
                }
            } else {
                ok = measurement_checksum(s, k.set, k.row, m.iterations, m.threads, kernel,
                                          &expected) &&
                     expected == m.checksum;
            }
            // Both flags are tested before ok, because refused work also leaves ok false and would
            // otherwise reject an honest document.
            if (s.stopped) {
                v.cpu_seconds = s.spent();
                return v;
            }
            if (s.over_budget) {
                v.state = verify_state::unverifiable;
                v.row = figure_name(k);
                v.reason = "checking " + v.row + " would take the document past its budget of " +
                           std::to_string(static_cast<long long>(limits.cpu_seconds)) +
                           " CPU-seconds";
                v.cpu_seconds = s.spent();
                return v;
            }
            if (!ok) {
                // Ends this pass and shortens the next one; the expected value is kept for the
                // reason text.
                first_bad = i;
                bad_expected = expected;
                break;
            }
        }
    }
    v.cpu_seconds = s.spent();
    if (first_bad < figure_count) {
        const figure_key k = figure_at(first_bad);
        v.state = verify_state::rejected;
        v.row = figure_name(k);
        // No candidate matched, so there is no single expected value to quote; with the kernel
        // known, the ordinary mismatch text applies.
        if (k.set == test_set::raw && k.row == extended_instructions && !kernel_known)
            v.reason = std::string("raw_tests[4] ") + tests[k.row].name + " " +
                       thread_mode_name(k.mode) + ": checksum " +
                       std::to_string(doc.results[first_bad].checksum) +
                       " matches none of the scalar, AltiVec, VSX and paired-single kernels";
        else
            v.reason = mismatch_reason(k, doc.results[first_bad], bad_expected);
        return v;
    }
    v.state = verify_state::verified;
    v.kernel = simd_kind_name(kernel);
    return v;
}
