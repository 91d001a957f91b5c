#include <bit>
#include <cmath>

#include "harness/workspace.h"
#include "workloads/chase_ring.h"
#include "workloads/fma_clones.h"
#include "workloads/inputs.h"
#include "workloads/kernels/kernels.h"
#include "workloads/workloads.h"

namespace {

constexpr float triad_scalar = 1.0009765625f; // 1 + 1/1024

// One triad pass; every product is exact, so fused and unfused give the same values.
KESTRUN_FMA_CLONES
void stream_triad(float *__restrict c, const float *__restrict a, const float *__restrict b)
{
    for (std::size_t i = 0; i < stream_elements; ++i)
        c[i] = fmaf(b[i], triad_scalar, a[i]);
}

} // namespace

// One iteration is 1,000,000 dependent loads around the workspace's ring; the checksum is the
// byte offset of the slot reached.
std::uint64_t run_chase(std::uint64_t iterations, workspace *ws)
{
    const std::uint64_t accesses = iterations * chase_accesses_per_iteration;
    if (g_c_backend == 0)
        return kr_chase(ws->chase_ring, accesses);
    return chase_walk(ws->chase_ring, accesses);
}

// One iteration is one STREAM triad over the workspace's three arrays; the checksum is the bit
// pattern of the element chosen by the iteration count (element 0, still 0.0, for none).
std::uint64_t run_stream(std::uint64_t iterations, workspace *ws)
{
    for (std::uint64_t i = 0; i < iterations; ++i)
        stream_triad(ws->stream_c, ws->stream_a, ws->stream_b);
    return std::bit_cast<std::uint32_t>(ws->stream_c[stream_checked_element(iterations)]);
}
