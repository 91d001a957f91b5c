#include "results/verify.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "harness/runner.h"
#include "harness/workspace.h"
#include "harness/xalloc.h"
#include "workloads/chase_ring.h"
#include "workloads/compress.h"
#include "workloads/fp_math.h"
#include "workloads/inputs.h"
#include "workloads/kernels/kernels.h"
#include "workloads/physics.h"
#include "workloads/sieve.h"
#include "workloads/simd_mix.h"
#include "workloads/sort.h"
#include "workloads/workloads.h"

namespace {

// Rows by catalogue position.
enum row_id {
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
    memory_bandwidth
};

constexpr std::uint64_t steps_per_iteration = 100000;
constexpr std::uint64_t accesses_per_iteration = 1000000;
// The block counter wraps at 2^32 after 262,144 iterations and the checksum is an XOR, so two
// whole cycles cancel.
constexpr std::uint64_t crypto_period = 2 * 262144;
// From the third step on the floating-point chain repeats its state exactly.
constexpr std::uint64_t fp_settled_steps = 1000;
// Passes of a float SIMD model followed one by one while looking for a pass that changes nothing.
constexpr std::uint64_t float_trace_limit = 100000;

// Work whose cost grows with the count, priced per unit from a timing taken at preparation.
enum cost_kind {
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

double thread_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

using simd_block = std::array<std::uint8_t, 32>;

std::uint64_t xor_of_words(const std::uint8_t *buffer)
{
    std::uint32_t sum = 0;
    for (int i = 0; i < 8; ++i)
        sum ^= load_be32(buffer + 4 * i);
    return sum;
}

// The 32 bytes after each pass of a float model, up to the first pass that leaves them as they
// were: from there on every count gives the same bytes.
struct float_trace {
    std::vector<simd_block> states; // states[k]: after k passes
    bool settled = false;
};

struct inputs {
    std::uint64_t prime_count[2];
    std::uint64_t compress_estimate[2];
    std::uint64_t sort_hash[2];
    std::vector<std::uint32_t> stream_bits;
    alignas(64) simd_block simd_source;
    std::vector<body> bodies;
    float_trace traces[2]; // paired singles, VSX
    double unit_cost[cost_kinds];

    // Memory-latency rings: ring_paths[t][k] is the slot that workspace t's ring reaches after
    // k accesses from slot 0. Built in workspace order on demand, continuing the generator.
    std::mutex ring_mutex;
    std::vector<std::unique_ptr<std::uint32_t[]>> ring_paths;
    std::uint64_t next_ring_state;
};

inputs g_inputs;
std::once_flag g_prepared;

std::unique_ptr<std::uint32_t[]> ring_path(const std::uint32_t *ring)
{
    auto path = std::make_unique<std::uint32_t[]>(chase_slots);
    std::size_t slot = 0;
    for (std::size_t k = 0; k < chase_slots; ++k) {
        path[k] = static_cast<std::uint32_t>(slot);
        slot = chase_slot_index(ring, ring[slot]);
    }
    return path;
}

// Builds the rings of workspaces up to `count` - 1; the caller holds ring_mutex.
void extend_rings(std::size_t count)
{
    while (g_inputs.ring_paths.size() < count) {
        auto *ring = static_cast<std::uint32_t *>(xalloc(chase_slots * sizeof(std::uint32_t)));
        rng_state = g_inputs.next_ring_state;
        build_chase_ring(ring);
        g_inputs.next_ring_state = rng_state;
        g_inputs.ring_paths.push_back(ring_path(ring));
        std::free(ring);
    }
}

float_trace trace_float_model(void (*model)(std::uint64_t, std::uint8_t *))
{
    float_trace trace;
    alignas(64) simd_block block = g_inputs.simd_source;
    trace.states.push_back(block);
    while (trace.states.size() <= float_trace_limit) {
        model(1, block.data());
        if (block == trace.states.back()) {
            trace.settled = true;
            break;
        }
        trace.states.push_back(block);
    }
    return trace;
}

template <class F>
double cheapest_of_two(F work)
{
    double best = 1e9;
    for (int i = 0; i < 2; ++i) {
        const double start = thread_cpu_seconds();
        work();
        best = std::min(best, thread_cpu_seconds() - start);
    }
    return best;
}

void prepare_once()
{
    const std::int32_t saved_ncores = g_ncores;
    g_ncores = 1;
    prepare_workloads();
    workspace &ws = g_ws[0];

    g_inputs.ring_paths.push_back(ring_path(ws.chase_ring));
    g_inputs.next_ring_state = rng_state;

    g_inputs.prime_count[0] = kr_primes_portable(sieve_bytes, ws.sieve);
    g_inputs.prime_count[1] = sieve_primes(sieve_bytes, ws.sieve);
    g_inputs.compress_estimate[0] = kr_compress_portable(g_corpus, corpus_bytes, ws.compress_work);
    g_inputs.compress_estimate[1] = compress_pass(g_corpus, corpus_bytes, ws.compress_work);
    std::memcpy(ws.sort_work, g_sort_src, sort_keys * sizeof(std::uint32_t));
    g_inputs.sort_hash[0] = kr_sort_portable(ws.sort_work, sort_keys);
    std::memcpy(ws.sort_work, g_sort_src, sort_keys * sizeof(std::uint32_t));
    heap_sort(ws.sort_work, sort_keys);
    g_inputs.sort_hash[1] = sorted_hash(ws.sort_work, sort_keys);
    // Every triad pass stores the same values, so one pass leaves every element final.
    run_stream(1, &ws);
    g_inputs.stream_bits.resize(stream_elements);
    std::memcpy(g_inputs.stream_bits.data(), ws.stream_c, stream_elements * sizeof(float));
    std::memcpy(g_inputs.simd_source.data(), g_simd_src, g_inputs.simd_source.size());
    g_inputs.bodies.assign(g_bodies_src, g_bodies_src + body_count);
    g_inputs.traces[0] = trace_float_model(kr_simd_ps_kernel_portable);
    g_inputs.traces[1] = trace_float_model(kr_simd_vsx_kernel_portable);

    // Unit prices: one iteration (100,000 steps or passes, one time step, 1 MiB) of each.
    double *cost = g_inputs.unit_cost;
    alignas(64) simd_block block = g_inputs.simd_source;
    cost[cost_int32] = cheapest_of_two([] { run_int32(1, nullptr); });
    cost[cost_wide] = cheapest_of_two([] { kr_int_math_portable(steps_per_iteration); });
    cost[cost_mix] = cheapest_of_two([&] { simd_mix(steps_per_iteration, block.data()); });
    cost[cost_altivec] = cheapest_of_two(
        [&] { kr_simd_altivec_kernel_portable(steps_per_iteration, block.data()); });
    cost[cost_float_model] =
        cheapest_of_two([&] { kr_simd_vsx_kernel_portable(steps_per_iteration, block.data()); });
    std::vector<body> bodies = g_inputs.bodies;
    cost[cost_physics_real] = cheapest_of_two([&] { advance_bodies(bodies.data(), 1); });
    cost[cost_physics_raw] =
        cheapest_of_two([&] { kr_physics_portable(bodies.data(), body_count, 1); });
    cost[cost_crypto] = cheapest_of_two([&] { run_crypto(1, &ws); });
    // Dual-processor machines are common: the second ring is built now, and timed.
    const double start = thread_cpu_seconds();
    extend_rings(2);
    cost[cost_ring] = thread_cpu_seconds() - start;

    release_workloads();
    g_ncores = saved_ncores;
}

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

// The computations behind one document, with what they have cost so far; the same work asked
// twice (the RAW and REAL suites share a loop, or two counts agree) is done once.
struct session {
    session(const verify_limits &l, const std::atomic<bool> *s) : limits(l), stop(s) {}

    const verify_limits &limits;
    const std::atomic<bool> *stop;
    double start = thread_cpu_seconds();
    std::map<std::pair<int, std::uint64_t>, std::uint64_t> done;
    bool over_budget = false;
    bool stopped = false;

    double spent() const { return thread_cpu_seconds() - start; }

    // False (and the reason noted) when the work would take the document past its budget or
    // the service is stopping; the work is then not started.
    bool affordable(double estimate)
    {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            stopped = true;
            return false;
        }
        if (spent() + estimate > limits.cpu_seconds) {
            over_budget = true;
            return false;
        }
        return true;
    }

    template <class F>
    bool compute(int kind, std::uint64_t units, F work, std::uint64_t *value)
    {
        const auto key = std::make_pair(kind, units);
        if (auto it = done.find(key); it != done.end()) {
            *value = it->second;
            return true;
        }
        if (!affordable(static_cast<double>(units) * g_inputs.unit_cost[kind]))
            return false;
        *value = work();
        done.emplace(key, *value);
        return true;
    }
};

// The one-thread checksum of a row at a count; false when the session may not do the work.
bool single_checksum(session &s, int set, int row, std::uint64_t iterations, simd_kind kernel,
                     std::uint64_t *value)
{
    const std::uint64_t steps = iterations * steps_per_iteration;
    switch (row) {
    case native_integer:
        return s.compute(
            cost_int32, steps / steps_per_iteration, [&] { return run_int32(iterations, nullptr); },
            value);
    case wide_integer:
        // The REAL loop is the RAW kernel's portable form.
        return s.compute(
            cost_wide, steps / steps_per_iteration,
            [&] { return steps == 0 ? 0 : kr_int_math_portable(steps); }, value);
    case floating_point: {
        const std::uint64_t settled = std::min(steps, fp_settled_steps);
        *value = set == 0 ? kr_fp_math_portable(settled) : fp_math_chain(settled);
        return true;
    }
    case primes:
        *value = iterations * g_inputs.prime_count[set];
        return true;
    case extended_instructions: {
        if (steps == 0) {
            *value = 0;
            return true;
        }
        const std::uint64_t units = steps / steps_per_iteration + 1;
        if (set == 1 || kernel == simd_kind::scalar)
            return s.compute(
                cost_mix, units,
                [&] {
                    alignas(64) simd_block block = g_inputs.simd_source;
                    return static_cast<std::uint64_t>(simd_mix(steps, block.data()));
                },
                value);
        if (kernel == simd_kind::altivec)
            return s.compute(
                cost_altivec, units,
                [&] {
                    alignas(64) simd_block block = g_inputs.simd_source;
                    kr_simd_altivec_kernel_portable(steps, block.data());
                    return xor_of_words(block.data());
                },
                value);
        const bool ps = kernel == simd_kind::paired_single;
        const float_trace &trace = g_inputs.traces[ps ? 0 : 1];
        const auto model = ps ? kr_simd_ps_kernel_portable : kr_simd_vsx_kernel_portable;
        // Only a model that never settles within its trace has work left to do.
        const std::uint64_t left = trace.settled || steps < trace.states.size() ? 0 : units;
        if (!s.affordable(static_cast<double>(left) * g_inputs.unit_cost[cost_float_model]))
            return false;
        *value = float_model_checksum(trace, model, steps);
        return true;
    }
    case compression:
        *value = iterations * g_inputs.compress_estimate[set];
        return true;
    case encryption: {
        const std::uint64_t reduced = iterations % crypto_period;
        return s.compute(
            cost_crypto, reduced,
            [&] {
                std::vector<std::uint8_t> cipher(cipher_bytes);
                workspace ws{};
                ws.cipher_work = cipher.data();
                return run_crypto(reduced, &ws);
            },
            value);
    }
    case physics:
        return s.compute(
            set == 0 ? cost_physics_raw : cost_physics_real, iterations,
            [&] {
                std::vector<body> bodies = g_inputs.bodies;
                if (set == 0)
                    return kr_physics_portable(bodies.data(), body_count, iterations);
                return iterations == 0 ? 0 : advance_bodies(bodies.data(), iterations);
            },
            value);
    case sorting:
        *value = (iterations & 1) != 0 ? g_inputs.sort_hash[set] : 0;
        return true;
    case memory_bandwidth: {
        const std::uint32_t k = (static_cast<std::uint32_t>(iterations) * 104729u) % 1048576u;
        *value = g_inputs.stream_bits[k];
        return true;
    }
    default:
        return false;
    }
}

// The checksum of a whole measurement: every row but the pointer chase sums `threads` equal
// values; each chase thread follows its own workspace's ring.
bool measurement_checksum(session &s, int set, int row, std::uint64_t iterations,
                          std::int32_t threads, simd_kind kernel, std::uint64_t *value)
{
    if (row != memory_latency) {
        std::uint64_t one = 0;
        if (!single_checksum(s, set, row, iterations, kernel, &one))
            return false;
        *value = one * static_cast<std::uint64_t>(threads);
        return true;
    }
    const std::uint64_t position = (iterations * accesses_per_iteration) % chase_slots;
    std::lock_guard lock(g_inputs.ring_mutex);
    const std::size_t missing = threads > static_cast<std::int32_t>(g_inputs.ring_paths.size())
                                    ? static_cast<std::size_t>(threads) - g_inputs.ring_paths.size()
                                    : 0;
    if (!s.affordable(static_cast<double>(missing) * g_inputs.unit_cost[cost_ring]))
        return false;
    extend_rings(static_cast<std::size_t>(threads));
    std::uint64_t sum = 0;
    for (std::int32_t t = 0; t < threads; ++t)
        sum += std::uint64_t{g_inputs.ring_paths[static_cast<std::size_t>(t)][position]} *
               sizeof(std::uint32_t);
    *value = sum;
    return true;
}

bool has_short_cut(int row)
{
    return row == floating_point || row == primes || row == compression || row == sorting ||
           row == memory_latency || row == memory_bandwidth;
}

std::string measurement_name(int set, int row, int mode)
{
    return std::string(test_set_name(set)) + "." + ids[row] + "." + thread_mode_name(mode);
}

std::string mismatch_reason(int set, int row, int mode, const measurement &m,
                            std::uint64_t expected)
{
    return std::string(set == 0 ? "raw_tests[" : "real_tests[") + std::to_string(row) + "] " +
           tests[row].name + " " + thread_mode_name(mode) + ": checksum " +
           std::to_string(m.checksum) + " is not " + std::to_string(expected) +
           ", the checksum of " + std::to_string(m.iterations) + " iterations on " +
           std::to_string(m.threads) + (m.threads == 1 ? " thread" : " threads");
}

} // namespace

const char *verify_state_name(verify_state state)
{
    switch (state) {
    case verify_state::verified:
        return "verified";
    case verify_state::rejected:
        return "rejected";
    case verify_state::unverifiable:
        return "unverifiable";
    case verify_state::pending:
        break;
    }
    return "pending";
}

void prepare_verification_inputs()
{
    std::call_once(g_prepared, prepare_once);
}

std::uint64_t expected_checksum(int set, int row, std::uint64_t iterations, std::int32_t threads,
                                simd_kind kernel)
{
    prepare_verification_inputs();
    const verify_limits unlimited{1e30, document_thread_limit};
    session s{unlimited, nullptr};
    std::uint64_t value = 0;
    measurement_checksum(s, set, row, iterations, threads, kernel, &value);
    return value;
}

verdict verify_submission(const submission &doc, const verify_limits &limits,
                          const std::atomic<bool> *stop)
{
    prepare_verification_inputs();
    verdict v;
    session s{limits, stop};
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
    std::string cpu_lower = doc.cpu;
    for (char &c : cpu_lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (cpu_lower.find("altivec") != std::string::npos)
        std::swap(candidates[2], candidates[3]);
    bool kernel_known = false;
    simd_kind kernel = simd_kind::scalar;

    // Closed forms first, so that a forged document is usually caught before any long work;
    // then the rows that run in full, only as far as the first disagreement found.
    int first_bad = figure_count;
    std::uint64_t bad_expected = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < first_bad; ++i) {
            const int set = i / (test_count * thread_mode_count);
            const int row = (i / thread_mode_count) % test_count;
            const int mode = i % thread_mode_count;
            if (has_short_cut(row) != (pass == 0))
                continue;
            const measurement &m = doc.results[i];
            std::uint64_t expected = 0;
            bool ok = true;
            if (set == 0 && row == extended_instructions && !kernel_known) {
                ok = false;
                for (simd_kind k : candidates) {
                    if (!measurement_checksum(s, set, row, m.iterations, m.threads, k, &expected))
                        break;
                    if (expected == m.checksum) {
                        kernel = k;
                        kernel_known = ok = true;
                        break;
                    }
                }
            } else {
                ok =
                    measurement_checksum(s, set, row, m.iterations, m.threads, kernel, &expected) &&
                    expected == m.checksum;
            }
            if (s.stopped) {
                v.cpu_seconds = s.spent();
                return v;
            }
            if (s.over_budget) {
                v.state = verify_state::unverifiable;
                v.row = measurement_name(set, row, mode);
                v.reason = "checking " + v.row + " would take the document past its budget of " +
                           std::to_string(static_cast<long long>(limits.cpu_seconds)) +
                           " CPU-seconds";
                v.cpu_seconds = s.spent();
                return v;
            }
            if (!ok) {
                first_bad = i;
                bad_expected = expected;
                break;
            }
        }
    }
    v.cpu_seconds = s.spent();
    if (first_bad < figure_count) {
        const int set = first_bad / (test_count * thread_mode_count);
        const int row = (first_bad / thread_mode_count) % test_count;
        const int mode = first_bad % thread_mode_count;
        v.state = verify_state::rejected;
        v.row = measurement_name(set, row, mode);
        if (set == 0 && row == extended_instructions && !kernel_known)
            v.reason = std::string("raw_tests[4] ") + tests[row].name + " " +
                       thread_mode_name(mode) + ": checksum " +
                       std::to_string(doc.results[first_bad].checksum) +
                       " matches none of the scalar, AltiVec, VSX and paired-single kernels";
        else
            v.reason = mismatch_reason(set, row, mode, doc.results[first_bad], bad_expected);
        return v;
    }
    v.state = verify_state::verified;
    v.kernel = simd_kind_name(kernel);
    return v;
}
