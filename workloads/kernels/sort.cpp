#include "workloads/kernels/kernels.h"

// Heapsort of n unsigned 32-bit keys in place, then the rotate/xor/add hash of the sorted keys,
// one key per step. The sift rules (left child on a tie, stop when the child is not strictly
// greater, two stores per level) fix the sequence of moves, not only the result. Fewer than two
// keys are already sorted and are only hashed.
namespace {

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

} // namespace

std::uint64_t kr_sort_portable(std::uint32_t *keys, std::uint64_t n)
{
    if (n >= 2) {
        for (std::uint64_t i = n / 2; i-- > 0;) {
            sift_down(keys, i, n);
        }
        std::uint64_t size = n - 1;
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
    std::uint64_t h = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
        h = ((h >> 7) | (h << 57)) ^ keys[k];
        h += keys[k];
    }
    return h;
}

#ifndef KESTRUN_ASM_SORT
KESTRUN_PORTABLE_ENTRY(kr_sort)
#endif
