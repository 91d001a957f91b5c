# Every kernel is called through a trampoline that plants canaries in the registers the ABI makes
# callee-saved and reports which did not survive.
if(TARGET kernels_tests)
  target_sources(kernels_tests PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/call_checked.S ${CMAKE_CURRENT_LIST_DIR}/preserve_test.cpp)
endif()
