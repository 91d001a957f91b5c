#include "workloads/sort.h"

#include <cstring>

#include "harness/catalogue.h"
#include "harness/workspace.h"
#include "workloads/inputs.h"
#include "workloads/kernels/kernels.h"
#include "workloads/workloads.h"

namespace {

// Max-heap sift with both stores at every level; ties go to the left child and the sift stops
// when the child is not strictly greater than the sifted key. These rules fix the sequence of
// moves, and with it the work timed.
void sift_down(std::uint32_t *keys, std::uint64_t pos, std::uint64_t size)
{
    const std::uint32_t v = keys[pos];
    std::uint64_t child = 2 * pos + 1;
    do {
        if (child + 1 < size && keys[child + 1] > keys[child]) {
            ++child;
        }
        const std::uint32_t k = keys[child];
        if (!(k > v)) {
            return;
        }
        keys[pos] = k;
        keys[child] = v;
        pos = child;
        child = 2 * pos + 1;
    } while (child < size);
}

inline std::uint64_t hash_step(std::uint64_t h, std::uint32_t key)
{
    h = ((h >> 7) | (h << 57)) ^ key;
    return h + key;
}

} // namespace

void heap_sort(std::uint32_t *keys, std::uint64_t count)
{
    if (count < 2) {
        return;
    }
    for (std::uint64_t i = count / 2; i-- > 0;) {
        sift_down(keys, i, count);
    }
    std::uint64_t size = count - 1;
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
    std::uint64_t h = hash_step(0, keys[0]);
    std::uint64_t k = 1;
    for (; count - k >= 5; k += 5) {
        h = hash_step(h, keys[k]);
        h = hash_step(h, keys[k + 1]);
        h = hash_step(h, keys[k + 2]);
        h = hash_step(h, keys[k + 3]);
        h = hash_step(h, keys[k + 4]);
    }
    for (; k < count; ++k) {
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
