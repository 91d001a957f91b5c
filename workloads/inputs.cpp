/*
 * Builds the input data that the workloads run on and frees it again. One random stream drives it
 * all: prepare_workloads resets rng_state to rng_seed, fills the shared source buffers, then sets
 * up one workspace per record, whose chase ring goes on drawing from the same state. The same seed
 * therefore gives the same source data and ring orders, and an added or dropped draw shifts
 * everything drawn later. Call release_workloads before preparing again, since preparation
 * overwrites the global pointers without freeing them.
 */
#include "workloads/inputs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "harness/runner.h"
#include "harness/workspace.h"
#include "harness/xalloc.h"
#include "workloads/chase_ring.h"

std::uint64_t rng_state = rng_seed;

// Shared sources, owned here. run_compress reads the corpus directly, while the cipher and simd
// data are copied into each workspace.
std::uint8_t *g_corpus;
std::uint8_t *g_cipher_src;
std::uint8_t g_key[key_bytes];
std::uint8_t *g_simd_src;
std::uint32_t *g_sort_src;
body *g_bodies_src;

namespace {

// A draw modulo 22 picks the entry, so reordering or resizing this table changes the corpus.
const char *const words[22] = {
    "the",    "quick",       "brown",     "fox",         "jumps",    "over",
    "lazy",   "dog",         "benchmark", "processor",   "assembly", "vector",
    "memory", "cache",       "pipeline",  "instruction", "compress", "data",
    "system", "performance", "register",  "kernel",
};

// Records filled by the last preparation; release frees exactly these even if g_ncores changed.
std::int32_t g_prepared_records;

// Words from the table, each followed by one separator (a newline for one draw in eight); a word
// that no longer fits turns the rest into spaces. Its draw is used but no separator draw follows.
void fill_corpus(std::uint8_t *corpus, std::uint64_t &state)
{
    std::size_t p = 0;
    while (p < corpus_bytes) {
        const char *w = words[rng_next(state) % 22];
        const std::size_t n = std::strlen(w);
        // The extra 1 keeps room for the separator. With 4 bytes left "the" still fits exactly and
        // ends the loop; with 5 left "quick" needs 6, so five spaces are written instead.
        if (p + n + 1 > corpus_bytes) {
            std::memset(corpus + p, ' ', corpus_bytes - p);
            return;
        }
        std::memcpy(corpus + p, w, n);
        corpus[p + n] = (rng_next(state) & 7) == 0 ? '\n' : ' ';
        p += n + 1;
    }
}

} // namespace

// Sattolo's shuffle gives a single cycle through every slot; entry k's slot links to entry k+1's.
void build_chase_ring(std::uint32_t *ring)
{
    build_chase_ring(ring, rng_state);
}

void build_chase_ring(std::uint32_t *ring, std::uint64_t &state)
{
    auto *order = static_cast<std::uint32_t *>(xalloc(chase_slots * sizeof(std::uint32_t)));
    for (std::size_t i = 0; i < chase_slots; ++i)
        order[i] = static_cast<std::uint32_t>(i);
    // j stays below i, so the entry at i always swaps with an earlier one. Stopping at 1 keeps the
    // modulus above zero.
    for (std::size_t i = chase_slots - 1; i >= 1; --i) {
        const std::size_t j = static_cast<std::size_t>(rng_next(state) % i);
        const std::uint32_t t = order[i];
        order[i] = order[j];
        order[j] = t;
    }
    // Linking along order closes the ring, with the modulus tying the last entry to the first. For
    // three slots and order 2, 0, 1, slot 2 links to 0, 0 to 1 and 1 back to 2.
    for (std::size_t k = 0; k < chase_slots; ++k)
        ring[order[k]] = chase_link(ring, order[(k + 1) % chase_slots]);
    std::free(order);
}

namespace {

void prepare_workspace(workspace *ws)
{
    // The sieve, table, bodies and sort buffers get no contents here; compress_pass, for one,
    // clears its table on entry.
    ws->sieve = static_cast<std::uint8_t *>(xalloc(sieve_bytes));
    ws->compress_work =
        static_cast<std::uint32_t *>(xalloc(compress_table_entries * sizeof(std::uint32_t)));
    ws->cipher_work = static_cast<std::uint8_t *>(xalloc(cipher_bytes));
    ws->simd_work = static_cast<std::uint8_t *>(xalloc(simd_bytes));
    ws->bodies = static_cast<body *>(xalloc(body_count * sizeof(body)));
    ws->sort_work = static_cast<std::uint32_t *>(xalloc(sort_keys * sizeof(std::uint32_t)));
    ws->chase_ring = static_cast<std::uint32_t *>(xalloc(chase_slots * sizeof(std::uint32_t)));
    ws->stream_a = static_cast<float *>(xalloc(stream_elements * sizeof(float)));
    ws->stream_b = static_cast<float *>(xalloc(stream_elements * sizeof(float)));
    ws->stream_c = static_cast<float *>(xalloc(stream_elements * sizeof(float)));

    // run_crypto XORs its buffer in place, so each workspace needs its own copy. The shared
    // sources must be filled by now.
    std::memcpy(ws->cipher_work, g_cipher_src, cipher_bytes);
    std::memcpy(ws->simd_work, g_simd_src, simd_bytes);
    build_chase_ring(ws->chase_ring);

    initialise_stream(ws->stream_a, ws->stream_b, ws->stream_c);
}

constexpr std::uint64_t rng_increment = 0x9e3779b97f4a7c15ULL;

} // namespace

// SplitMix64.
std::uint64_t rng_next(std::uint64_t &state)
{
    // Only this addition changes the state; the mixing below works on a copy. rng_after relies on
    // that.
    state += rng_increment;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::uint64_t rng_next()
{
    return rng_next(rng_state);
}

// Jumps ahead without drawing: three draws add the increment three times, the same as adding 3 *
// rng_increment, and wrapping at 2^64 keeps the two equal.
std::uint64_t rng_after(std::uint64_t state, std::uint64_t draws)
{
    return state + draws * rng_increment;
}

void initialise_stream(float *a, float *b, float *c)
{
    // Every value is a multiple of 1/1024 below 1, so the products are exact.
    const float step = 1.0f / 1024.0f;
    for (std::size_t i = 0; i < stream_elements; ++i) {
        a[i] = static_cast<float>(i % 1024) * step;
        // For i = 100, 1700 % 1024 is 676, giving 676/1024. As 17 is odd, each run of 1024
        // elements still takes every value once.
        b[i] = static_cast<float>((17 * i) % 1024) * step;
        c[i] = 0.0f;
    }
}

// The order of the draws below is part of every checksum: do not reorder.
void generate_shared_inputs(const input_buffers &to, std::uint64_t &state)
{
    fill_corpus(to.corpus, state);
    // Each byte uses up a whole draw and keeps its low 8 bits.
    for (std::size_t i = 0; i < cipher_bytes; ++i)
        to.cipher[i] = static_cast<std::uint8_t>(rng_next(state));
    for (std::size_t i = 0; i < key_bytes; ++i)
        to.key[i] = static_cast<std::uint8_t>(rng_next(state));
    for (std::size_t i = 0; i < simd_bytes; ++i)
        to.simd[i] = static_cast<std::uint8_t>(rng_next(state));
    for (std::size_t i = 0; i < sort_keys; ++i)
        to.sort_keys[i] = static_cast<std::uint32_t>(rng_next(state));
    for (std::size_t i = 0; i < body_count; ++i) {
        body &b = to.bodies[i];
        // Coordinates run from -1.0 to 0.999 in steps of 0.001: a remainder of 500 gives -0.5. The
        // mass runs from 0.1 to 0.999, so it is never zero.
        b.x = static_cast<double>(rng_next(state) % 2000) / 1000.0 - 1.0;
        b.y = static_cast<double>(rng_next(state) % 2000) / 1000.0 - 1.0;
        b.z = static_cast<double>(rng_next(state) % 2000) / 1000.0 - 1.0;
        b.mass = static_cast<double>(rng_next(state) % 900) / 1000.0 + 0.1;
        b.vx = b.vy = b.vz = b.pad = 0.0;
    }
}

void prepare_workloads()
{
    prepare_workloads(stdout);
}

void prepare_workloads(std::FILE *out)
{
    std::fputs("\n  preparing workloads...", out);
    std::fflush(out);
    rng_state = rng_seed;

    g_corpus = static_cast<std::uint8_t *>(xalloc(corpus_bytes));
    g_cipher_src = static_cast<std::uint8_t *>(xalloc(cipher_bytes));
    g_simd_src = static_cast<std::uint8_t *>(xalloc(simd_bytes));
    g_bodies_src = static_cast<body *>(xalloc(body_count * sizeof(body)));
    g_sort_src = static_cast<std::uint32_t *>(xalloc(sort_keys * sizeof(std::uint32_t)));

    // The initialiser is positional and must follow the field order of input_buffers. This has to
    // precede the workspaces, which copy from these buffers.
    generate_shared_inputs({g_corpus, g_cipher_src, g_key, g_simd_src, g_sort_src, g_bodies_src},
                           rng_state);

    // A negative count becomes zero, as the cast to size_t below would turn it into a huge size.
    const std::int32_t records = g_ncores > 0 ? g_ncores : 0;
    g_ws = static_cast<workspace *>(xalloc(static_cast<std::size_t>(records) * sizeof(workspace)));
    for (std::int32_t t = 0; t < records; ++t)
        prepare_workspace(&g_ws[t]);
    g_prepared_records = records;

    std::fputs(" done\n", out);
}

void release_workloads()
{
    if (g_ws != nullptr) {
        for (std::int32_t t = 0; t < g_prepared_records; ++t) {
            workspace &ws = g_ws[t];
            std::free(ws.sieve);
            std::free(ws.compress_work);
            std::free(ws.cipher_work);
            std::free(ws.simd_work);
            std::free(ws.bodies);
            std::free(ws.sort_work);
            std::free(ws.chase_ring);
            std::free(ws.stream_a);
            std::free(ws.stream_b);
            std::free(ws.stream_c);
        }
        // The array goes last because the buffer pointers freed above are stored in it.
        std::free(g_ws);
        g_ws = nullptr;
    }
    g_prepared_records = 0;
    std::free(g_corpus);
    std::free(g_cipher_src);
    std::free(g_simd_src);
    std::free(g_bodies_src);
    std::free(g_sort_src);
    // Nulling the pointers makes a repeated release harmless, since free ignores null.
    g_corpus = g_cipher_src = g_simd_src = nullptr;
    g_bodies_src = nullptr;
    g_sort_src = nullptr;
}
