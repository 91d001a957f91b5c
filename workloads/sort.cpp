#include "workloads/sort.h"

#include <cstring>

#include "harness/workspace.h"
#include "workloads/inputs.h"
#include "workloads/kernels/kernels.h"
#include "workloads/workloads.h"

namespace {

inline std::uint64_t hash_step(std::uint64_t h, std::uint32_t key)
{
    h = ((h >> 7) | (h << 57)) ^ key;
    return h + key;
}

// While both children exist the larger is picked by arithmetic, not a branch: on random keys the
// choice is a coin flip. Indices are size_t: the keys are in memory, so their count fits. Inlined
// into both loops of the sort, which then make no call.
[[gnu::always_inline]] inline void sift_down(std::uint32_t *keys, std::size_t pos, std::size_t size)
{
    const std::uint32_t v = keys[pos];
    std::size_t child = 2 * pos + 1;
    while (child + 1 < size) {
        child += keys[child + 1] > keys[child];
        const std::uint32_t k = keys[child];
        if (!(k > v)) {
            return;
        }
        keys[pos] = k;
        keys[child] = v;
        pos = child;
        child = 2 * pos + 1;
    }
    // A left child without a right one: only the last parent of an even-sized heap.
    if (child < size) {
        const std::uint32_t k = keys[child];
        if (k > v) {
            keys[pos] = k;
            keys[child] = v;
        }
    }
}

} // namespace

void heap_sift_down(std::uint32_t *keys, std::size_t pos, std::size_t size)
{
    sift_down(keys, pos, size);
}

void heap_sort(std::uint32_t *keys, std::uint64_t count)
{
    if (count < 2) {
        return;
    }
    const auto n = static_cast<std::size_t>(count);
    for (std::size_t i = n / 2; i-- > 0;) {
        sift_down(keys, i, n);
    }
    std::size_t size = n - 1;
    std::uint32_t top = keys[0];
    keys[0] = keys[size];
    keys[size] = top;
    while (size != 1) {
        sift_down(keys, 0, size);
        --size;
        top = keys[0];
        keys[0] = keys[size];
        keys[size] = top;
    }
}

// Key 0 first, then five keys per step (1048575 = 5 x 209715 for the workload's array); a tail
// of fewer than five keys only occurs for other counts.
std::uint64_t sorted_hash(const std::uint32_t *keys, std::uint64_t count)
{
    if (count == 0) {
        return 0;
    }
    const auto n = static_cast<std::size_t>(count);
    std::uint64_t h = hash_step(0, keys[0]);
    std::size_t k = 1;
    for (; n - k >= 5; k += 5) {
        h = hash_step(h, keys[k]);
        h = hash_step(h, keys[k + 1]);
        h = hash_step(h, keys[k + 2]);
        h = hash_step(h, keys[k + 3]);
        h = hash_step(h, keys[k + 4]);
    }
    for (; k < n; ++k) {
        h = hash_step(h, keys[k]);
    }
    return h;
}

// One iteration copies the generated keys into the thread's buffer, sorts and hashes them; the
// checksum is the exclusive-or of the hashes, so an even count gives 0.
std::uint64_t run_sort(std::uint64_t iterations, workspace *ws)
{
    std::uint32_t *keys = ws->sort_work;
    std::uint64_t checksum = 0;
    for (std::uint64_t i = 0; i < iterations; ++i) {
        std::memcpy(keys, g_sort_src, sort_keys * sizeof *keys);
        if (g_c_backend == 0) {
            checksum ^= kr_sort(keys, sort_keys);
        } else {
            heap_sort(keys, sort_keys);
            checksum ^= sorted_hash(keys, sort_keys);
        }
    }
    return checksum;
}
