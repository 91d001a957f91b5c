#pragma once

#include <gtest/gtest.h>

// Whether this build assembled the RAW kernels. Elsewhere each kr_<name> is its portable kernel
// itself, so a test that compares the two proves nothing there and skips, saying why.
#if defined(KESTRUN_ASM_ARCH_PPC32)
inline constexpr bool kernels_assembled = true;
#else
inline constexpr bool kernels_assembled = false;
#endif

#define SKIP_UNLESS_ASSEMBLED()                                                                 \
    do {                                                                                        \
        if (!kernels_assembled)                                                                 \
            GTEST_SKIP() << "no assembly kernels in this build: kr_ and its portable form are " \
                            "one function";                                                     \
    } while (false)
