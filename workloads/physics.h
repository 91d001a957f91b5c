#pragma once

#include <cstdint>

struct body;

// The portable physics path: `steps` time steps of the 512 bodies in place (fused multiply-adds),
// returning the bit pattern of the sum of all velocity components.
std::uint64_t advance_bodies(body *bodies, std::uint64_t steps);
