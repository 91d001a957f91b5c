# The VSX kernel cannot run under qemu-ppc (no POWER7 model for 32-bit programs). Its loop body is
# assembled a second time by the 64-bit compiler behind a test-only entry, and a static 64-bit
# harness compares it with the portable model under qemu-ppc64 -cpu power7.
find_program(KESTRUN_PPC64_CXX powerpc64-linux-gnu-g++)
find_program(KESTRUN_QEMU_PPC64 qemu-ppc64)
if(KESTRUN_PPC64_CXX AND KESTRUN_QEMU_PPC64)
  set(vsx64_harness ${CMAKE_CURRENT_BINARY_DIR}/vsx64_harness)
  set(asm_dir ${CMAKE_SOURCE_DIR}/workloads/kernels/${KESTRUN_ASM_ARCH})
  set(vsx64_sources
    ${CMAKE_CURRENT_LIST_DIR}/vsx64/vsx64_harness.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vsx64/vsx_kernel_test64.S
    ${CMAKE_SOURCE_DIR}/workloads/kernels/simd_vsx.cpp)
  add_custom_command(
    OUTPUT ${vsx64_harness}
    COMMAND ${KESTRUN_PPC64_CXX} -std=c++20 -O2 -Wall -Wextra -ffp-contract=off -static
            -Wl,-z,text -I${CMAKE_SOURCE_DIR} -I${asm_dir} ${vsx64_sources} -o ${vsx64_harness}
    DEPENDS ${vsx64_sources}
            ${CMAKE_SOURCE_DIR}/workloads/kernels/kernels.h
            ${CMAKE_SOURCE_DIR}/workloads/kernels/ppc_float.h
            ${asm_dir}/ppc_asm.h
            ${asm_dir}/simd_vsx_loop.h
            ${CMAKE_SOURCE_DIR}/workloads/simd_mix.h
    COMMENT "Building the 64-bit VSX kernel harness"
    VERBATIM)
  add_custom_target(vsx64_harness_build ALL DEPENDS ${vsx64_harness})
  kestrun_add_test(vsx_kernel_power7 EMULATOR ${KESTRUN_QEMU_PPC64} CPU power7
                   COMMAND ${vsx64_harness})
  set_tests_properties(vsx_kernel_power7 PROPERTIES LABELS kernels)
else()
  message(STATUS "powerpc64-linux-gnu-g++ or qemu-ppc64 not found: no VSX kernel test")
endif()
