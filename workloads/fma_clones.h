#pragma once

// x86-64's baseline has no FMA instruction, so std::fma/fmaf would be library calls there. Loops
// that use them get an FMA clone beside the default one; the results are the same bit for bit.
// PowerPC has fmadd/fmadds natively. Sanitizer builds go without clones: the clone is picked by an
// ifunc resolver during relocation, which the sanitizer runtimes do not reliably survive.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KESTRUN_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define KESTRUN_FMA_CLONES
#endif
