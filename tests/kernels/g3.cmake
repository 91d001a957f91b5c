# Run every kernel test a second time on a G3 model (no AltiVec, no fsqrt), so that an instruction
# a G3 lacks cannot pass unnoticed under the G4 model of the default emulator.
if(CMAKE_CROSSCOMPILING AND TARGET kernels_tests)
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 kestrun_qemu_ppc)
  add_test(NAME kernels_tests_g3
           COMMAND ${kestrun_qemu_ppc} -cpu g3 -L /usr/powerpc-linux-gnu $<TARGET_FILE:kernels_tests>)
  set_tests_properties(kernels_tests_g3 PROPERTIES LABELS kernels)
endif()
