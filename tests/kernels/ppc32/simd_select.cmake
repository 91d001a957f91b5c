# Whole-program tests of the extended-instructions selection under qemu-ppc. The overlay directory
# stands in for the device tree (a path that exists below it is opened there instead of on the
# host); the processor model sets AT_HWCAP (7447a: AltiVec; g3 and 750cl: neither). Every qemu
# model traps on paired singles, so a "nintendo," tree must fail the probe and fall back to the
# scalar path instead of dying of SIGILL.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_executable(simd_select_probe ${CMAKE_CURRENT_LIST_DIR}/programs/simd_select_probe.cpp)
target_link_libraries(simd_select_probe PRIVATE kestrun_core)

set(simd_overlays ${CMAKE_CURRENT_BINARY_DIR}/simd_overlays)
file(WRITE ${simd_overlays}/wii_proc/proc/device-tree/compatible "nintendo,wii")
file(WRITE ${simd_overlays}/wii_sys/sys/firmware/devicetree/base/compatible "nintendo,cafe")
file(WRITE ${simd_overlays}/short/proc/device-tree/compatible "nintendo")
file(WRITE ${simd_overlays}/board/proc/device-tree/compatible "PowerBook5,8")
file(MAKE_DIRECTORY ${simd_overlays}/none)

# kr_simd's checksum of one step or pass says which kernel it chose.
set(scalar_one_step "kr_simd checksum ae811939")
set(altivec_one_pass "kr_simd checksum b1701010")

# simd_select_case(<name> <overlay> <cpu> <expected output line>...)
function(simd_select_case name overlay cpu)
  kestrun_add_test(simd_select_${name} CPU ${cpu} OVERLAY ${simd_overlays}/${overlay}
    LAUNCHER ${Python3_EXECUTABLE} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/programs/check_output.py
             ${ARGN} --
    COMMAND $<TARGET_FILE:simd_select_probe>)
  set_tests_properties(simd_select_${name} PROPERTIES LABELS kernels)
endfunction()

simd_select_case(wii_proc_7447a wii_proc 7447a
  "rules paired_single" "detected scalar" ${scalar_one_step})
simd_select_case(wii_sys_750cl wii_sys 750cl
  "rules paired_single" "detected scalar" ${scalar_one_step})
simd_select_case(short_prefix_7447a short 7447a
  "rules altivec" "detected altivec" ${altivec_one_pass})
simd_select_case(other_board_7447a board 7447a
  "rules altivec" "detected altivec" ${altivec_one_pass})
simd_select_case(other_board_g3 board g3
  "rules scalar" "detected scalar" ${scalar_one_step})
simd_select_case(no_device_tree_7447a none 7447a
  "rules altivec" "detected altivec" ${altivec_one_pass})
simd_select_case(no_device_tree_g3 none g3
  "rules scalar" "detected scalar" ${scalar_one_step})
