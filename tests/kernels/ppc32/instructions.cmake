# What the program's binary holds, instruction by instruction: the extensions only in their
# kernels, nothing a G3 or G4 lacks anywhere, every kernel its own assembly, no text relocation.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME kestrun_instructions
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_instructions.py
          --objdump ${CMAKE_OBJDUMP} --nm ${CMAKE_NM} --readelf ${CMAKE_READELF}
          --kernels ${CMAKE_SOURCE_DIR}/workloads/kernels/kernels.h $<TARGET_FILE:kestrun>)
set_tests_properties(kestrun_instructions PROPERTIES LABELS kernels)
