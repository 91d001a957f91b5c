/*
 * Builds the read-only data that checksums are checked against, and answers where a chase ring
 * stands after a number of accesses. Preparation draws the shared inputs from the seed, keeps the
 * generator state that follows them, then runs the sieve, compression, sort, stream and float SIMD
 * work and stores the results. Rings start from that kept state, so the shared inputs must be
 * drawn before a ring is built. Later lookups read a stored path for the first rings and rebuild
 * the others on each call.
 */
#include "results/verification/verify_inputs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "harness/workspace.h"
#include "workloads/byte_order.h"
#include "workloads/chase_ring.h"
#include "workloads/compress.h"
#include "workloads/fp_math.h"
#include "workloads/physics.h"
#include "workloads/sieve.h"
#include "workloads/simd_mix.h"
#include "workloads/sort.h"
#include "workloads/workloads.h"

namespace {

// Passes of a float SIMD model followed one by one while looking for a pass that changes nothing.
constexpr std::uint64_t float_trace_limit = 100000;

} // namespace

// Counts the calling thread's CPU time only, so a cost is the difference of two calls made on the
// same thread.
double thread_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::uint64_t xor_of_words(const std::uint8_t *buffer)
{
    // The sum is 32 bits wide, so the upper half of the returned value is zero.
    std::uint32_t sum = 0;
    for (int i = 0; i < 8; ++i)
        sum ^= load_be32(buffer + 4 * i);
    return sum;
}

// Defined here because verify.h only declares the struct, and delete needs the complete type.
void verification_inputs_deleter::operator()(const verification_inputs *inputs) const
{
    delete inputs;
}

namespace {

// A block of the chase ring's size from the C library: the ring builder's own scratch comes
// from the program's allocator, which ends the process when memory runs out.
struct ring_memory {
    std::uint32_t *slots =
        static_cast<std::uint32_t *>(std::aligned_alloc(64, chase_slots * sizeof(std::uint32_t)));
    // A failed allocation leaves slots null, which free accepts; whoever creates the block must
    // test it before building a ring.
    ~ring_memory() { std::free(slots); }
};

// Workspace t's ring, built from the generator state it starts from.
void build_ring(const verification_inputs &in, std::size_t t, std::uint32_t *ring)
{
    // Skips the draws of the rings before this one: workspace 0 starts at ring_state itself,
    // workspace 2 after 2 * chase_ring_draws draws. The state is a local copy, so rings can be
    // built in any order.
    std::uint64_t state = rng_after(in.ring_state, t * chase_ring_draws);
    build_chase_ring(ring, state);
}

std::vector<std::uint32_t> ring_path(const std::uint32_t *ring)
{
    std::vector<std::uint32_t> path(chase_slots);
    std::size_t slot = 0;
    for (std::size_t k = 0; k < chase_slots; ++k) {
        // Stored before the step, so path[0] is slot 0, the place after no accesses.
        path[k] = static_cast<std::uint32_t>(slot);
        slot = chase_slot_index(ring, ring[slot]);
    }
    return path;
}

// states[0] is the source itself. If the fourth pass is the first to change nothing, states holds
// 0 to 3 and settled is true. If none is found, settled stays false and the last entry is the
// block after float_trace_limit passes.
float_trace trace_float_model(const simd_block &source,
                              void (*model)(std::uint64_t, std::uint8_t *))
{
    float_trace trace;
    alignas(64) simd_block block = source;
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

template <class T>
struct aligned_buffer {
    // aligned_alloc is given a multiple of the alignment, so the size is rounded up: 100 bytes
    // become (100 + 63) / 64 * 64 = 128.
    explicit aligned_buffer(std::size_t count)
        : data(static_cast<T *>(std::aligned_alloc(64, (count * sizeof(T) + 63) / 64 * 64)))
    {
        if (data == nullptr)
            throw std::bad_alloc();
    }
    ~aligned_buffer() { std::free(data); }
    // A copy would free the same block twice.
    aligned_buffer(const aligned_buffer &) = delete;
    aligned_buffer &operator=(const aligned_buffer &) = delete;
    T *data;
};

} // namespace

std::uint32_t ring_position(const verification_inputs &in, std::size_t t, std::uint64_t accesses)
{
    // Relies on the ring being one cycle through all its slots: chase_slots + 5 accesses end where
    // 5 do.
    const std::uint64_t k = accesses % chase_slots;
    if (t < kept_rings)
        return in.ring_paths[t][k];
    // A ring that is not kept costs a full build and up to chase_slots - 1 steps on every call.
    ring_memory ring;
    if (ring.slots == nullptr)
        throw std::bad_alloc();
    build_ring(in, t, ring.slots);
    std::size_t slot = 0;
    for (std::uint64_t i = 0; i < k; ++i)
        slot = chase_slot_index(ring.slots, ring.slots[slot]);
    return static_cast<std::uint32_t>(slot);
}

verification_inputs_handle prepare_verification_inputs()
{
    // Owned from the start, so an allocation that throws further down frees what was made so far.
    std::unique_ptr<verification_inputs, verification_inputs_deleter> made(
        new verification_inputs{});
    verification_inputs &in = *made;

    // The shared inputs exactly as a run draws them, into buffers of our own.
    aligned_buffer<std::uint8_t> corpus(corpus_bytes), cipher(cipher_bytes), simd(simd_bytes);
    aligned_buffer<std::uint32_t> sort_source(sort_keys);
    in.bodies.resize(body_count);
    std::uint64_t state = rng_seed;
    generate_shared_inputs(
        {corpus.data, cipher.data, in.key.data(), simd.data, sort_source.data, in.bodies.data()},
        state);
    // The generator has now moved past the shared inputs; build_ring reads this value, so it must
    // be set before the loop.
    in.ring_state = state;
    for (std::size_t t = 0; t < kept_rings; ++t) {
        ring_memory ring;
        if (ring.slots == nullptr)
            throw std::bad_alloc();
        build_ring(in, t, ring.slots);
        in.ring_paths[t] = ring_path(ring.slots);
    }

    aligned_buffer<std::uint8_t> sieve(sieve_bytes);
    in.prime_count[0] = kr_primes_portable(sieve_bytes, sieve.data);
    in.prime_count[1] = sieve_primes(sieve_bytes, sieve.data);
    aligned_buffer<std::uint32_t> table(compress_table_entries);
    in.compress_estimate[0] = kr_compress_portable(corpus.data, corpus_bytes, table.data);
    in.compress_estimate[1] = compress_pass(corpus.data, corpus_bytes, table.data);
    aligned_buffer<std::uint32_t> keys(sort_keys);
    std::memcpy(keys.data, sort_source.data, sort_keys * sizeof(std::uint32_t));
    in.sort_hash[0] = kr_sort_portable(keys.data, sort_keys);
    // The first sort worked in place, so the second needs the unsorted keys again.
    std::memcpy(keys.data, sort_source.data, sort_keys * sizeof(std::uint32_t));
    heap_sort(keys.data, sort_keys);
    in.sort_hash[1] = sorted_hash(keys.data, sort_keys);
    {
        // Every triad pass stores the same values, so one pass leaves every element final.
        aligned_buffer<float> a(stream_elements), b(stream_elements), c(stream_elements);
        initialise_stream(a.data, b.data, c.data);
        // Only the three stream arrays are set; every other member stays zero.
        workspace ws{};
        ws.stream_a = a.data;
        ws.stream_b = b.data;
        ws.stream_c = c.data;
        run_stream(1, &ws);
        in.stream_bits.resize(stream_elements);
        // Copied as raw bits, so that values can be compared exactly, without float rounding or
        // conversion.
        std::memcpy(in.stream_bits.data(), c.data, stream_elements * sizeof(float));
    }
    std::memcpy(in.simd_source.data(), simd.data, in.simd_source.size());
    in.traces[0] = trace_float_model(in.simd_source, kr_simd_ps_kernel_portable);
    in.traces[1] = trace_float_model(in.simd_source, kr_simd_vsx_kernel_portable);

    return made;
}
