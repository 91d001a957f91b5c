#pragma once

// The RAW kernels. Where the build has an assembly architecture each kr_* with a *_portable twin is
// hand-written assembly (<arch>/*.S); elsewhere it resolves to the portable implementation of the
// same arithmetic, which the assembly's tests also use as the reference.

#include <cstddef>
#include <cstdint>

struct body;

extern "C" {

std::uint64_t kr_int_math(std::uint64_t steps);
std::uint64_t kr_fp_math(std::uint64_t steps);
std::uint64_t kr_primes(std::uint64_t limit, std::uint8_t *buffer);
std::uint64_t kr_simd(std::uint64_t count, std::uint8_t *buffer);
void kr_simd_ps_kernel(std::uint64_t count, std::uint8_t *buffer);
void kr_simd_vsx_kernel(std::uint64_t count, std::uint8_t *buffer);
void kr_simd_altivec_kernel(std::uint64_t count, std::uint8_t *buffer);
std::uint64_t kr_chase(const std::uint32_t *ring, std::uint64_t count);
std::uint64_t kr_physics(body *bodies, std::uint64_t count, std::uint64_t steps);
std::uint64_t kr_compress(const std::uint8_t *source, std::uint64_t length, std::uint32_t *table);
std::uint64_t kr_sort(std::uint32_t *keys, std::uint64_t n);

std::uint64_t kr_int_math_portable(std::uint64_t steps);
std::uint64_t kr_fp_math_portable(std::uint64_t steps);
std::uint64_t kr_primes_portable(std::uint64_t limit, std::uint8_t *buffer);
void kr_simd_ps_kernel_portable(std::uint64_t count, std::uint8_t *buffer);
void kr_simd_vsx_kernel_portable(std::uint64_t count, std::uint8_t *buffer);
void kr_simd_altivec_kernel_portable(std::uint64_t count, std::uint8_t *buffer);
std::uint64_t kr_chase_portable(const std::uint32_t *ring, std::uint64_t count);
std::uint64_t kr_physics_portable(body *bodies, std::uint64_t count, std::uint64_t steps);
std::uint64_t kr_compress_portable(const std::uint8_t *source, std::uint64_t length,
                                   std::uint32_t *table);
std::uint64_t kr_sort_portable(std::uint32_t *keys, std::uint64_t n);

} // extern "C"

// The extended-instructions choice, a pure function of the hardware-capability bits and the first
// bytes of the device-tree compatible file (n = bytes actually read, at most 9; compat may be
// null).
enum class simd_kind { scalar, paired_single, vsx, altivec };
simd_kind select_simd_kernel(unsigned long hwcap, const unsigned char *compat, std::size_t n);
// "scalar", "paired_single", "vsx" or "altivec": how results and tests name a choice.
const char *simd_kind_name(simd_kind kind);
// Reads up to 9 bytes from the start of /proc/device-tree/compatible, or of
// /sys/firmware/devicetree/base/compatible if that cannot be opened (both below g_sysinfo_root),
// into out; returns the number read (0 when neither opens).
std::size_t read_compatible_prefix(unsigned char out[9]);
// Runs one pass of a paired-single kernel on a known pair of pairs in a child process: true only if
// the child finished and both halves of both pairs came back as the arithmetic gives them (a
// processor whose paired singles are switched off traps, one with a scaling GQR0 changes them).
using simd_kernel_fn = void (*)(std::uint64_t count, std::uint8_t *buffer);
bool paired_single_probe(simd_kernel_fn kernel);
// The selection as the machine would make it now: AT_HWCAP and the device tree on 32-bit PowerPC,
// with paired singles only if the probe passes; elsewhere neither has a PowerPC meaning, so the
// scalar fallback.
simd_kind detect_simd_kernel();

// On a portable kernel file: make kr_<name> the portable implementation unless the build has the
// assembly one (KESTRUN_ASM_<NAME> is defined by the build for every <arch>/<name>.S it assembles).
#define KESTRUN_PORTABLE_ENTRY(entry) \
    extern "C" decltype(entry##_portable) entry __attribute__((alias(#entry "_portable")));
