#pragma once

// A second, deliberately plain generation of the workload inputs, written from the rules rather
// than from workloads/inputs.cpp: expected values of the tests come from here, never from the code
// under test.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "workloads/inputs.h"

namespace reference {

struct generator {
    std::uint64_t state;
    std::uint64_t draws = 0;

    std::uint64_t next()
    {
        ++draws;
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
};

inline const std::vector<std::string> &corpus_words()
{
    static const std::vector<std::string> w = {
        "the",    "quick",       "brown",     "fox",         "jumps",    "over",
        "lazy",   "dog",         "benchmark", "processor",   "assembly", "vector",
        "memory", "cache",       "pipeline",  "instruction", "compress", "data",
        "system", "performance", "register",  "kernel"};
    return w;
}

struct body_draws {
    std::uint64_t x, y, z, mass; // the reduced draws k
};

struct inputs {
    std::string corpus;
    std::uint64_t corpus_draws = 0;
    std::uint64_t shared_draws = 0; // cipher, key, simd, sort and bodies
    std::vector<std::uint8_t> cipher, key, simd;
    std::vector<std::uint32_t> sort;
    std::vector<body_draws> bodies;
    // successor[t][s]: index of the slot that follows slot s on record t's ring.
    std::vector<std::vector<std::uint32_t>> successor;
    std::uint64_t final_state = 0;
};

inline inputs generate(int records)
{
    inputs in;
    generator g{rng_seed};

    const auto &words = corpus_words();
    while (true) {
        const std::string &w = words[g.next() % 22];
        if (in.corpus.size() + w.size() + 1 > corpus_bytes) {
            in.corpus.append(corpus_bytes - in.corpus.size(), ' ');
            break;
        }
        in.corpus += w;
        in.corpus += (g.next() % 8 == 0) ? '\n' : ' ';
        if (in.corpus.size() == corpus_bytes)
            break;
    }
    in.corpus_draws = g.draws;

    for (std::size_t i = 0; i < cipher_bytes; ++i)
        in.cipher.push_back(static_cast<std::uint8_t>(g.next() & 0xff));
    for (std::size_t i = 0; i < key_bytes; ++i)
        in.key.push_back(static_cast<std::uint8_t>(g.next() & 0xff));
    for (std::size_t i = 0; i < simd_bytes; ++i)
        in.simd.push_back(static_cast<std::uint8_t>(g.next() & 0xff));
    for (std::size_t i = 0; i < sort_keys; ++i)
        in.sort.push_back(static_cast<std::uint32_t>(g.next() & 0xffffffffu));
    for (std::size_t i = 0; i < body_count; ++i) {
        body_draws b;
        b.x = g.next() % 2000;
        b.y = g.next() % 2000;
        b.z = g.next() % 2000;
        b.mass = g.next() % 900;
        in.bodies.push_back(b);
    }
    in.shared_draws = g.draws - in.corpus_draws;

    for (int t = 0; t < records; ++t) {
        std::vector<std::uint32_t> order(chase_slots);
        for (std::size_t i = 0; i < chase_slots; ++i)
            order[i] = static_cast<std::uint32_t>(i);
        for (std::size_t i = chase_slots - 1; i > 0; --i)
            std::swap(order[i], order[g.next() % i]);
        std::vector<std::uint32_t> successor(chase_slots);
        for (std::size_t k = 0; k + 1 < chase_slots; ++k)
            successor[order[k]] = order[k + 1];
        successor[order[chase_slots - 1]] = order[0];
        in.successor.push_back(std::move(successor));
    }
    in.final_state = g.state;
    return in;
}

// The generator state after `draws` draws from the seed: SplitMix64 only ever adds its constant.
inline std::uint64_t state_after(std::uint64_t draws)
{
    return rng_seed + draws * 0x9e3779b97f4a7c15ULL;
}

// The slot index reached after `count` accesses from slot 0 of a ring.
inline std::uint32_t walk(const std::vector<std::uint32_t> &successor, std::uint64_t count)
{
    std::uint32_t s = 0;
    for (std::uint64_t i = 0; i < count; ++i)
        s = successor[s];
    return s;
}

} // namespace reference
