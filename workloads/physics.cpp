#include <bit>
#include <cmath>
#include <cstring>

#include "harness/workspace.h"
#include "workloads/fma_clones.h"
#include "workloads/inputs.h"
#include "workloads/kernels/kernels.h"
#include "workloads/physics.h"
#include "workloads/workloads.h"

namespace {

constexpr double softening = 0.0625;
constexpr double dt = 0.0078125;

} // namespace

// `steps` time steps of direct-sum gravity over the 512 bodies, with fused multiply-adds for the
// squared distance and the sums. The pair j = i is not skipped: its distance is zero, so it adds
// exactly nothing, and the softening keeps the division finite.
KESTRUN_FMA_CLONES std::uint64_t advance_bodies(body *bodies, std::uint64_t steps)
{
    for (; steps != 0; --steps) {
        for (std::size_t i = 0; i < body_count; ++i) {
            const double xi = bodies[i].x, yi = bodies[i].y, zi = bodies[i].z;
            double ax = 0.0, ay = 0.0, az = 0.0;
            for (std::size_t j = 0; j < body_count; ++j) {
                const double dx = bodies[j].x - xi;
                const double dy = bodies[j].y - yi;
                const double dz = bodies[j].z - zi;
                const double r2 = std::fma(dz, dz, std::fma(dx, dx, dy * dy));
                const double inv = 1.0 / std::sqrt(r2 + softening);
                const double f = ((inv * inv) * inv) * bodies[j].mass;
                ax = std::fma(dx, f, ax);
                ay = std::fma(dy, f, ay);
                az = std::fma(dz, f, az);
            }
            bodies[i].vx = std::fma(ax, dt, bodies[i].vx);
            bodies[i].vy = std::fma(ay, dt, bodies[i].vy);
            bodies[i].vz = std::fma(az, dt, bodies[i].vz);
        }
        for (std::size_t i = 0; i < body_count; ++i) {
            bodies[i].x = std::fma(bodies[i].vx, dt, bodies[i].x);
            bodies[i].y = std::fma(bodies[i].vy, dt, bodies[i].y);
            bodies[i].z = std::fma(bodies[i].vz, dt, bodies[i].z);
        }
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < body_count; ++i) {
        sum = sum + ((bodies[i].vx + bodies[i].vy) + bodies[i].vz);
    }
    return std::bit_cast<std::uint64_t>(sum);
}

// One iteration is one time step of the 512 bodies (262,144 pairs), always starting again from
// g_bodies_src in the workspace's bodies buffer; the checksum is the bit pattern of the sum of all
// final velocity components, 0 for no steps.
std::uint64_t run_physics(std::uint64_t iterations, workspace *ws)
{
    std::memcpy(ws->bodies, g_bodies_src, body_count * sizeof(body));
    if (g_c_backend == 0) {
        return kr_physics(ws->bodies, body_count, iterations);
    }
    if (iterations == 0) {
        return 0;
    }
    return advance_bodies(ws->bodies, iterations);
}
