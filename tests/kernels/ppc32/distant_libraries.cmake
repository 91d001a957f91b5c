# On a dynamic build the emulator command preloads a large library (tests/qemu.cmake) so that the
# shared libraries land out of reach of a 24-bit branch, as on a real machine. Proof that it does:
# a program whose main calls __udivdi3 with a plain bl, linked with the text relocation allowed,
# must be refused by the loader.
if(KESTRUN_QEMU_PRELOAD)
  add_executable(plain_call_canary ${CMAKE_CURRENT_LIST_DIR}/programs/plain_call_canary.S)
  set_target_properties(plain_call_canary PROPERTIES LINKER_LANGUAGE CXX)
  target_include_directories(plain_call_canary PRIVATE
    ${CMAKE_SOURCE_DIR}/workloads/kernels/${KESTRUN_ASM_ARCH})
  target_link_options(plain_call_canary PRIVATE -Wl,-z,notext)
  add_dependencies(plain_call_canary distance_padding)
  kestrun_add_test(distant_libraries_refuse_a_plain_call
    COMMAND $<TARGET_FILE:plain_call_canary>)
  set_tests_properties(distant_libraries_refuse_a_plain_call PROPERTIES LABELS kernels
    PASS_REGULAR_EXPRESSION "R_PPC_REL24 relocation at 0x[0-9a-f]+ for symbol `__udivdi3' out of")
endif()
