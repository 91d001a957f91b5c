# On a G3 model (neither AltiVec nor VSX in AT_HWCAP) kr_simd takes the scalar fallback, whose
# checksums must equal the REAL suite's; the default emulator model selects AltiVec instead.
if(TARGET workloads_tests)
  kestrun_add_test(workloads_simd_g3 CPU g3
    COMMAND $<TARGET_FILE:workloads_tests> --gtest_filter=run_simd.*:kr_simd.*)
  set_tests_properties(workloads_simd_g3 PROPERTIES LABELS workloads)
endif()
