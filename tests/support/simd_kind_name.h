#pragma once

#include "workloads/kernels/kernels.h"

// The name tests print for an extended-instructions choice.
inline const char *simd_kind_name(simd_kind kind)
{
    switch (kind) {
    case simd_kind::paired_single:
        return "paired_single";
    case simd_kind::vsx:
        return "vsx";
    case simd_kind::altivec:
        return "altivec";
    case simd_kind::scalar:
        break;
    }
    return "scalar";
}
