#include <bit>
#include <cmath>

#include "workloads/inputs.h"
#include "workloads/kernels/kernels.h"

// `steps` time steps of direct-sum gravity over `count` bodies, advanced in place, without fused
// multiply-adds: every product and sum is rounded on its own, the pair j = i is skipped, and the
// accelerations are scaled by dt before they are added. Constants are single-precision values
// widened to double, as the assembly loads them. Returns the bit pattern of the sum of all velocity
// components (in body order), 0 for no bodies or no steps.
std::uint64_t kr_physics_portable(body *bodies, std::uint64_t count, std::uint64_t steps)
{
    if (count == 0 || steps == 0) {
        return 0;
    }
    const double zero = 0.0f, softening = 0.0625f, dt = 0.0078125f, one = 1.0f;
    for (; steps != 0; --steps) {
        for (std::uint64_t i = 0; i < count; ++i) {
            const double xi = bodies[i].x, yi = bodies[i].y, zi = bodies[i].z;
            double ax = zero, ay = zero, az = zero;
            for (std::uint64_t j = 0; j < count; ++j) {
                if (j == i) {
                    continue;
                }
                const double dx = bodies[j].x - xi;
                const double dy = bodies[j].y - yi;
                const double dz = bodies[j].z - zi;
                const double r2 = (dx * dx + dy * dy) + dz * dz;
                const double inv = one / std::sqrt(r2 + softening);
                const double f = ((inv * inv) * inv) * bodies[j].mass;
                ax = ax + dx * f;
                ay = ay + dy * f;
                az = az + dz * f;
            }
            ax = ax * dt;
            ay = ay * dt;
            az = az * dt;
            bodies[i].vx = bodies[i].vx + ax;
            bodies[i].vy = bodies[i].vy + ay;
            bodies[i].vz = bodies[i].vz + az;
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            bodies[i].x = bodies[i].x + bodies[i].vx * dt;
            bodies[i].y = bodies[i].y + bodies[i].vy * dt;
            bodies[i].z = bodies[i].z + bodies[i].vz * dt;
        }
    }
    double sum = zero;
    for (std::uint64_t i = 0; i < count; ++i) {
        sum = sum + ((bodies[i].vx + bodies[i].vy) + bodies[i].vz);
    }
    return std::bit_cast<std::uint64_t>(sum);
}

#ifndef KESTRUN_ASM_PHYSICS
KESTRUN_PORTABLE_ENTRY(kr_physics)
#endif
