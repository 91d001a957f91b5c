#include "workloads/kernels/kernels.h"
// TODO(pending): portable kernel
std::uint64_t kr_compress_portable(const std::uint8_t *, std::uint64_t, std::uint32_t *) { return 0; }
#ifndef KESTRUN_ASM_COMPRESS
KESTRUN_PORTABLE_ENTRY(kr_compress)
#endif
