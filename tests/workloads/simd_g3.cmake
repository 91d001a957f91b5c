# On a G3 model (neither AltiVec nor VSX in AT_HWCAP) kr_simd takes the scalar fallback, whose
# checksums must equal the REAL suite's; the default emulator model selects AltiVec instead.
if(KESTRUN_PPC32 AND TARGET workloads_tests)
  find_program(KESTRUN_QEMU_PPC qemu-ppc)
  add_test(NAME workloads_simd_g3
    COMMAND ${KESTRUN_QEMU_PPC} -cpu g3 $<TARGET_FILE:workloads_tests>
            --gtest_filter=run_simd.*:kr_simd.*)
  set_tests_properties(workloads_simd_g3 PROPERTIES LABELS workloads)
endif()
