#include "workloads/kernels/kernels.h"

#include "workloads/compress.h"

// The REAL suite's pass with the length as an argument: the reference for ppc32/compress.S and
// the RAW kernel of every other target.
std::uint64_t kr_compress_portable(const std::uint8_t *source, std::uint64_t length,
                                   std::uint32_t *table)
{
    return compress_pass(source, length, table);
}

#ifndef KESTRUN_ASM_COMPRESS
KESTRUN_PORTABLE_ENTRY(kr_compress)
#endif
