#include "results/verification/verify.h"
#include "results/verification/limits.h"
#include "results/verification/row_facts.h"
#include "results/verification/verify_inputs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/workspace.h"
#include "results/view/text.h"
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

// The block counter wraps at 2^32 and the checksum is an XOR, so two whole cycles cancel.
constexpr std::uint64_t crypto_period =
    2 * ((std::uint64_t{1} << 32) / crypto_blocks_per_iteration);
static_assert(crypto_period == 524288);
// From the third step on the floating-point chain repeats its state exactly.
constexpr std::uint64_t fp_settled_steps = 1000;

std::uint64_t float_model_checksum(const float_trace &trace,
                                   void (*model)(std::uint64_t, std::uint8_t *),
                                   std::uint64_t passes)
{
    if (passes < trace.states.size())
        return xor_of_words(trace.states[passes].data());
    if (trace.settled)
        return xor_of_words(trace.states.back().data());
    alignas(64) simd_block block = trace.states.back();
    model(passes - (trace.states.size() - 1), block.data());
    return xor_of_words(block.data());
}

// The computations behind one document and what they cost in reference CPU-seconds; the same
// work asked twice (the RAW and REAL suites share a loop, or two counts agree) is done once.
// Without inputs a session only counts: the cost of the work, every value 0.
struct session {
    session(const verification_inputs *i, const std::atomic<bool> *s) : in(i), stop(s) {}

    const verification_inputs *in;
    const std::atomic<bool> *stop;
    double cost = 0.0;
    std::map<std::pair<int, std::uint64_t>, std::uint64_t> done;
    bool stopped = false;

    bool counting() const { return in == nullptr; }

    // Takes `units` of a kind of work; false, doing nothing, once the service is stopping.
    bool take(cost_kind kind, std::uint64_t units)
    {
        if (stop != nullptr && stop->load(std::memory_order_relaxed))
            stopped = true;
        if (stopped)
            return false;
        cost += static_cast<double>(units) * reference_cost[kind];
        return true;
    }

    template <class F>
    bool compute(cost_kind kind, std::uint64_t units, F work, std::uint64_t *value)
    {
        const auto key = std::make_pair(static_cast<int>(kind), units);
        if (auto it = done.find(key); it != done.end()) {
            *value = it->second;
            return true;
        }
        if (!take(kind, units))
            return false;
        *value = counting() ? 0 : work();
        done.emplace(key, *value);
        return true;
    }
};

bool has_short_cut(int row)
{
    return row_facts[row].short_cut;
}

cost_kind row_cost(test_set set, int row)
{
    return set == test_set::raw ? row_facts[row].raw_cost : row_facts[row].real_cost;
}

// The one-thread checksum of a row at a count; false when the session may not do the work.
bool single_checksum(session &s, test_set set, int row, std::uint64_t iterations, simd_kind kernel,
                     std::uint64_t *value)
{
    // A counting session reads no inputs: the rows with short cuts cost nothing.
    if (s.counting() && has_short_cut(row)) {
        *value = 0;
        return true;
    }
    const verification_inputs *in = s.in;
    const int suite = static_cast<int>(set);
    const bool raw = set == test_set::raw;
    const cost_kind cost = row_cost(set, row);
    switch (row) {
    case native_integer:
        return s.compute(
            cost, iterations, [&] { return run_int32(iterations, nullptr); }, value);
    case wide_integer: {
        // The REAL loop is the RAW kernel's portable form.
        const std::uint64_t steps = iterations * int_steps_per_iteration;
        return s.compute(
            cost, iterations, [&] { return steps == 0 ? 0 : kr_int_math_portable(steps); }, value);
    }
    case floating_point: {
        const std::uint64_t settled =
            std::min(iterations * fp_steps_per_iteration, fp_settled_steps);
        *value = raw ? kr_fp_math_portable(settled) : fp_math_chain(settled);
        return true;
    }
    case primes:
        *value = iterations * in->prime_count[suite];
        return true;
    case extended_instructions: {
        const std::uint64_t steps = iterations * simd_steps_per_iteration;
        if (steps == 0) {
            *value = 0;
            return true;
        }
        const std::uint64_t units = iterations + 1;
        if (!raw || kernel == simd_kind::scalar)
            return s.compute(
                cost, units,
                [&] {
                    alignas(64) simd_block block = in->simd_source;
                    return static_cast<std::uint64_t>(simd_mix(steps, block.data()));
                },
                value);
        if (kernel == simd_kind::altivec)
            return s.compute(
                cost_altivec, units,
                [&] {
                    alignas(64) simd_block block = in->simd_source;
                    kr_simd_altivec_kernel_portable(steps, block.data());
                    return xor_of_words(block.data());
                },
                value);
        // Both float models settle within their traces on the program's inputs (a test says
        // so), so they cost nothing beyond the preparation.
        if (s.counting()) {
            *value = 0;
            return true;
        }
        const bool ps = kernel == simd_kind::paired_single;
        const float_trace &trace = in->traces[ps ? 0 : 1];
        const auto model = ps ? kr_simd_ps_kernel_portable : kr_simd_vsx_kernel_portable;
        const std::uint64_t left = trace.settled || steps < trace.states.size() ? 0 : units;
        if (!s.take(cost_float_model, left))
            return false;
        *value = float_model_checksum(trace, model, steps);
        return true;
    }
    case compression:
        *value = iterations * in->compress_estimate[suite];
        return true;
    case encryption: {
        const std::uint64_t reduced = iterations % crypto_period;
        return s.compute(
            cost, reduced,
            [&] {
                std::vector<std::uint8_t> cipher(cipher_bytes);
                return encrypt_iterations(in->key.data(), reduced, cipher.data());
            },
            value);
    }
    case physics:
        return s.compute(
            cost, iterations,
            [&] {
                std::vector<body> bodies = in->bodies;
                if (raw)
                    return kr_physics_portable(bodies.data(), body_count, iterations);
                return iterations == 0 ? 0 : advance_bodies(bodies.data(), iterations);
            },
            value);
    case sorting:
        *value = (iterations & 1) != 0 ? in->sort_hash[suite] : 0;
        return true;
    case memory_bandwidth: {
        *value = in->stream_bits[stream_checked_element(iterations)];
        return true;
    }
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
        std::uint64_t one = 0;
        if (!single_checksum(s, set, row, iterations, kernel, &one))
            return false;
        *value = one * static_cast<std::uint64_t>(threads);
        return true;
    }
    const std::uint64_t accesses = iterations * chase_accesses_per_iteration;
    const std::size_t made = threads > static_cast<std::int32_t>(kept_rings)
                                 ? static_cast<std::size_t>(threads) - kept_rings
                                 : 0;
    if (!s.take(row_cost(set, row), made))
        return false;
    std::uint64_t sum = 0;
    for (std::int32_t t = 0; t < threads && !s.counting(); ++t)
        sum += std::uint64_t{ring_position(*s.in, static_cast<std::size_t>(t), accesses)} *
               sizeof(std::uint32_t);
    *value = sum;
    return true;
}

std::string measurement_name(figure_key k)
{
    return std::string(test_set_name(k.set)) + "_tests[" + std::to_string(k.row) + "] " +
           tests[k.row].name + " " + thread_mode_name(k.mode);
}

// The kernels the RAW suite may have run: those the processor can run, cheapest first (AltiVec
// before the scalar fallback where the processor name says so), then those it lacks, so that a
// run of a kernel its processor does not have is told from a forged checksum.
std::vector<simd_kind> kernel_candidates(const submission &doc)
{
    std::vector<simd_kind> all = {simd_kind::paired_single, simd_kind::vsx, simd_kind::scalar,
                                  simd_kind::altivec};
    if (ascii_lowered(doc.cpu).find("altivec") != std::string::npos)
        std::swap(all[2], all[3]);
    std::stable_partition(all.begin(), all.end(),
                          [&](simd_kind k) { return runs_kernel(doc.cpu, k); });
    return all;
}

// Checks one measurement: true when its checksum is the work's. The extended-instructions row of
// the RAW suite tries every kernel until one explains it, then keeps that one for the other
// measurement of the row.
bool measurement_agrees(session &s, const submission &doc, int i, bool *kernel_known,
                        simd_kind *kernel)
{
    const figure_key k = figure_at(i);
    const measurement &m = doc.results[i];
    std::uint64_t expected = 0;
    if (k.set == test_set::raw && k.row == extended_instructions && !*kernel_known) {
        for (simd_kind candidate : kernel_candidates(doc)) {
            if (!measurement_checksum(s, k.set, k.row, m.iterations, m.threads, candidate,
                                      &expected))
                return false;
            if (!s.counting() && expected == m.checksum) {
                *kernel = candidate;
                *kernel_known = true;
                return true;
            }
        }
        return s.counting();
    }
    return measurement_checksum(s, k.set, k.row, m.iterations, m.threads, *kernel, &expected) &&
           (s.counting() || expected == m.checksum);
}

// The measurements in the order they are checked: the rows with a short cut first, in document
// order, then the rows that run in full, cheapest first, so that a forged document is usually
// caught before any long work.
std::vector<int> checking_order(const submission &doc)
{
    std::vector<std::pair<double, int>> full;
    std::vector<int> order;
    for (int i = 0; i < figure_count; ++i) {
        if (has_short_cut(figure_at(i).row)) {
            order.push_back(i);
            continue;
        }
        session alone{nullptr, nullptr};
        bool known = false;
        simd_kind kernel = simd_kind::scalar;
        measurement_agrees(alone, doc, i, &known, &kernel);
        full.emplace_back(alone.cost, i);
    }
    std::stable_sort(full.begin(), full.end());
    for (const auto &[cost, i] : full)
        order.push_back(i);
    return order;
}

} // namespace

double verification_cost(const submission &doc)
{
    session s{nullptr, nullptr};
    bool known = false;
    simd_kind kernel = simd_kind::scalar;
    for (int i = 0; i < figure_count; ++i)
        measurement_agrees(s, doc, i, &known, &kernel);
    return s.cost;
}

std::string beyond_limits(const submission &doc, const verify_limits &limits)
{
    if (doc.cpu_threads > limits.thread_limit)
        return "the run used " + std::to_string(doc.cpu_threads) +
               " threads; this service verifies runs of up to " +
               std::to_string(limits.thread_limit);
    if (const double cost = verification_cost(doc); cost > limits.cpu_seconds)
        return "recomputing this run's work would take " +
               std::to_string(static_cast<long long>(std::ceil(cost))) +
               " CPU-seconds; this service takes up to " +
               std::to_string(static_cast<long long>(limits.cpu_seconds));
    return {};
}

std::uint64_t expected_checksum(const verification_inputs &inputs, test_set set, int row,
                                std::uint64_t iterations, std::int32_t threads, simd_kind kernel)
{
    session s{&inputs, nullptr};
    std::uint64_t value = 0;
    measurement_checksum(s, set, row, iterations, threads, kernel, &value);
    return value;
}

verdict verify_submission(const verification_inputs &inputs, const submission &doc,
                          const verify_limits &limits, const std::atomic<bool> *stop)
{
    const double start = thread_cpu_seconds();
    verdict v;
    if (const std::string beyond = beyond_limits(doc, limits); !beyond.empty()) {
        v.state = verify_state::unverifiable;
        v.reason = beyond;
        return v;
    }
    session s{&inputs, stop};
    bool kernel_known = false;
    simd_kind kernel = simd_kind::scalar;
    for (int i : checking_order(doc)) {
        const bool known_before = kernel_known;
        const bool agrees = measurement_agrees(s, doc, i, &kernel_known, &kernel);
        if (s.stopped) {
            v.cpu_seconds = thread_cpu_seconds() - start;
            return v;
        }
        // The work is a kernel's, but not one that the processor named could have run.
        if (agrees && kernel_known && !known_before)
            if (limit_breach b = kernel_breach(doc.cpu, kernel, figure_at(i).mode);
                !b.reason.empty()) {
                v.state = verify_state::rejected;
                v.row = std::move(b.row);
                v.reason = std::move(b.reason);
                v.cpu_seconds = thread_cpu_seconds() - start;
                return v;
            }
        if (!agrees) {
            // The reason names the measurement, never the checksum the work gives: that would
            // tell a forger what to send next.
            const figure_key k = figure_at(i);
            const measurement &m = doc.results[i];
            v.state = verify_state::rejected;
            v.row = figure_name(k);
            v.reason = k.set == test_set::raw && k.row == extended_instructions && !kernel_known
                           ? measurement_name(k) +
                                 ": the checksum matches none of the scalar, AltiVec, VSX and "
                                 "paired-single kernels"
                           : measurement_name(k) + ": the checksum is not that of " +
                                 std::to_string(m.iterations) + " iterations on " +
                                 std::to_string(m.threads) +
                                 (m.threads == 1 ? " thread" : " threads");
            v.cpu_seconds = thread_cpu_seconds() - start;
            return v;
        }
    }
    v.cpu_seconds = thread_cpu_seconds() - start;
    v.state = verify_state::verified;
    v.kernel = simd_kind_name(kernel);
    return v;
}
