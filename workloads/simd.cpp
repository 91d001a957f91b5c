#include <cstring>

#include "harness/workspace.h"
#include "workloads/inputs.h"
#include "workloads/kernels/kernels.h"
#include "workloads/simd_mix.h"
#include "workloads/workloads.h"

// One iteration is 100,000 steps of the eight-lane mix (REAL) or 100,000 passes of the selected
// kernel (RAW), over simd_work freshly copied from g_simd_src. Checksum: XOR of the eight words.
std::uint64_t run_simd(std::uint64_t iterations, workspace *ws)
{
    std::uint8_t *buffer = ws->simd_work;
    std::memcpy(buffer, g_simd_src, simd_bytes);
    const std::uint64_t steps = iterations * simd_steps_per_iteration;
    if (g_c_backend == 0) {
        return kr_simd(steps, buffer);
    }
    if (steps == 0) {
        return 0;
    }
    return simd_mix(steps, buffer);
}
