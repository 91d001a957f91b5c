# Whole-program tests of the extended-instructions selection under qemu-ppc. The -L overlay
# directory stands in for the device tree: a path that exists below it is opened there instead of
# on the host. The processor model sets AT_HWCAP (7447a: AltiVec, g3: neither bit).
add_executable(simd_select_probe ${CMAKE_CURRENT_LIST_DIR}/programs/simd_select_probe.cpp)
target_link_libraries(simd_select_probe PRIVATE kestrun_core)

set(overlays ${CMAKE_CURRENT_BINARY_DIR}/simd_overlays)
file(WRITE ${overlays}/wii_proc/proc/device-tree/compatible "nintendo,wii")
file(WRITE ${overlays}/wii_sys/sys/firmware/devicetree/base/compatible "nintendo,cafe")
file(WRITE ${overlays}/short/proc/device-tree/compatible "nintendo")
file(WRITE ${overlays}/board/proc/device-tree/compatible "PowerBook5,8")
file(MAKE_DIRECTORY ${overlays}/none)

# name, overlay, processor model, expected output, dies of SIGILL
set(simd_select_cases
  "wii_proc_7447a|wii_proc|7447a|detected paired_single\n$|ON"
  "wii_sys_g3|wii_sys|g3|detected paired_single\n$|ON"
  "short_prefix_7447a|short|7447a|selected altivec checksum b1701010|OFF"
  "other_board_7447a|board|7447a|selected altivec checksum b1701010|OFF"
  "other_board_g3|board|g3|selected scalar checksum ae811939|OFF"
  "no_device_tree_7447a|none|7447a|detected altivec\nselected altivec checksum b1701010|OFF"
  "no_device_tree_g3|none|g3|detected scalar\nselected scalar checksum ae811939|OFF")
foreach(entry IN LISTS simd_select_cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 overlay)
  list(GET fields 2 cpu)
  list(GET fields 3 expect)
  list(GET fields 4 sigill)
  add_test(NAME simd_select_${name}
    COMMAND ${CMAKE_COMMAND} -DQEMU=${KESTRUN_QEMU} -DCPU=${cpu}
            -DOVERLAY=${overlays}/${overlay} -DPROGRAM=$<TARGET_FILE:simd_select_probe>
            -DEXPECT=${expect} -DSIGILL=${sigill}
            -P ${CMAKE_CURRENT_LIST_DIR}/programs/simd_select_check.cmake)
  set_tests_properties(simd_select_${name} PROPERTIES LABELS kernels)
endforeach()
