# The ABI-checking trampoline of preserve_test.cpp exists only for 32-bit PowerPC.
if(KESTRUN_PPC32 AND TARGET kernels_tests)
  target_sources(kernels_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ppc32/call_checked.S)
  target_compile_definitions(kernels_tests PRIVATE KESTRUN_CALL_CHECKED=1)
endif()
