#pragma once

#include <cstddef>
#include <vector>

#include "workloads/inputs.h"

// A fixed, easily reproduced set of bodies (not the generated ones): positions spread over
// [-1.0, 0.999], masses over [0.1, 0.999], all at rest.
inline std::vector<body> make_test_bodies(std::size_t count)
{
    std::vector<body> bodies(count);
    for (std::size_t i = 0; i < count; ++i) {
        bodies[i].x = static_cast<double>((37 * i) % 2000) / 1000.0 - 1.0;
        bodies[i].y = static_cast<double>((91 * i + 5) % 2000) / 1000.0 - 1.0;
        bodies[i].z = static_cast<double>((53 * i + 11) % 2000) / 1000.0 - 1.0;
        bodies[i].mass = static_cast<double>((7 * i) % 900) / 1000.0 + 0.1;
        bodies[i].vx = 0.0;
        bodies[i].vy = 0.0;
        bodies[i].vz = 0.0;
        bodies[i].pad = 0.0;
    }
    return bodies;
}
