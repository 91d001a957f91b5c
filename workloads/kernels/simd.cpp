#include "workloads/kernels/kernels.h"
// TODO(pending): selection and scalar fallback
simd_kind select_simd_kernel(unsigned long, const unsigned char *, std::size_t) { return simd_kind::scalar; }
extern "C" std::uint64_t kr_simd(std::uint64_t, std::uint8_t *) { return 0; }
