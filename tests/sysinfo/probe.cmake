# Whole-program check of the machine description: the probe prints the record of the PowerMac G4
# tree, read once through the root prefix and, on the PowerPC build, once at the plain absolute
# paths that qemu-ppc -L serves from the tree.
add_executable(sysinfo_probe ${CMAKE_CURRENT_LIST_DIR}/probe/sysinfo_probe.cpp)
target_link_libraries(sysinfo_probe PRIVATE kestrun_core)

set(probe_tree ${KESTRUN_FIXTURES}/sysinfo/powermac_g4)
set(probe_release 6.1.0-kestrun)
string(REPLACE ";" "|" probe_emulator "${KESTRUN_EMULATOR}")
if(probe_emulator)
  set(probe_emulator "${probe_emulator}|")
endif()

add_test(NAME sysinfo_probe_root_prefix
  COMMAND ${CMAKE_COMMAND}
    "-DCOMMAND=${probe_emulator}$<TARGET_FILE:sysinfo_probe>|${probe_tree}|2|${probe_release}"
    -DEXPECTED=${KESTRUN_FIXTURES}/sysinfo/powermac_g4.expected
    -DCOMPILER_VERSION=${CMAKE_CXX_COMPILER_VERSION}
    -P ${CMAKE_CURRENT_LIST_DIR}/probe/compare_probe.cmake)
set_tests_properties(sysinfo_probe_root_prefix PROPERTIES LABELS sysinfo)

if(CMAKE_CROSSCOMPILING)
  set(probe_overlay ${CMAKE_CURRENT_BINARY_DIR}/sysinfo_probe_overlay)
  kestrun_emulator(probe_qemu OVERLAY ${probe_overlay})
  string(REPLACE ";" "|" probe_qemu "${probe_qemu}")
  add_test(NAME sysinfo_probe_qemu_overlay
    COMMAND ${CMAKE_COMMAND}
      "-DCOMMAND=${probe_qemu}|-r|${probe_release}|$<TARGET_FILE:sysinfo_probe>"
      -DEXPECTED=${KESTRUN_FIXTURES}/sysinfo/powermac_g4.expected
      -DCOMPILER_VERSION=${CMAKE_CXX_COMPILER_VERSION}
      -DOVERLAY=${probe_overlay} -DTREE=${probe_tree}
      -P ${CMAKE_CURRENT_LIST_DIR}/probe/compare_probe.cmake)
  set_tests_properties(sysinfo_probe_qemu_overlay PROPERTIES LABELS sysinfo)
endif()
