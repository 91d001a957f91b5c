#include "workloads/kernels/kernels.h"
// TODO(pending): portable kernel
std::uint64_t kr_primes_portable(std::uint64_t, std::uint8_t *) { return 0; }
#ifndef KESTRUN_ASM_PRIMES
KESTRUN_PORTABLE_ENTRY(kr_primes)
#endif
