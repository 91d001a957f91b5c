# Whole-program check of the machine description: the probe prints the record of the PowerMac G4
# tree, read once through the root prefix and, on the PowerPC build, once at the plain absolute
# paths that qemu-ppc -L serves from the tree.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_executable(sysinfo_probe ${CMAKE_CURRENT_LIST_DIR}/probe/sysinfo_probe.cpp)
target_link_libraries(sysinfo_probe PRIVATE kestrun_core)

set(probe_tree ${KESTRUN_FIXTURES}/sysinfo/powermac_g4)
set(probe_release 6.1.0-kestrun)
set(probe_compare ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/probe/compare_probe.py
    --expected ${KESTRUN_FIXTURES}/sysinfo/powermac_g4.expected
    --compiler-version ${CMAKE_CXX_COMPILER_VERSION})

add_test(NAME sysinfo_probe_root_prefix
  COMMAND ${probe_compare} --
          ${KESTRUN_EMULATOR} $<TARGET_FILE:sysinfo_probe> ${probe_tree} 2 ${probe_release})
set_tests_properties(sysinfo_probe_root_prefix PROPERTIES LABELS sysinfo)

if(CMAKE_CROSSCOMPILING)
  set(probe_overlay ${CMAKE_CURRENT_BINARY_DIR}/sysinfo_probe_overlay)
  kestrun_emulator(probe_qemu OVERLAY ${probe_overlay})
  add_test(NAME sysinfo_probe_qemu_overlay
    COMMAND ${probe_compare} --overlay ${probe_overlay} --tree ${probe_tree} --
            ${probe_qemu} -r ${probe_release} $<TARGET_FILE:sysinfo_probe>)
  set_tests_properties(sysinfo_probe_qemu_overlay PROPERTIES LABELS sysinfo)
endif()
