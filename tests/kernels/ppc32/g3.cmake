# Run every kernel test a second time on a G3 model (no AltiVec, no fsqrt), so that an instruction
# a G3 lacks cannot pass unnoticed under the G4 model of the default emulator.
if(TARGET kernels_tests)
  kestrun_add_test(kernels_tests_g3 CPU g3 COMMAND $<TARGET_FILE:kernels_tests>)
  set_tests_properties(kernels_tests_g3 PROPERTIES LABELS kernels)
endif()
