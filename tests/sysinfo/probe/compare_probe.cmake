# Runs the system-description probe and compares its output with an expected file.
#   -DCOMMAND=<command|separated|by|bars>  the probe with its emulator and arguments
#   -DEXPECTED=<file>  expected output; @COMPILER_VERSION@ stands for -DCOMPILER_VERSION
#   -DOVERLAY=<dir> -DTREE=<dir>  optional: build DIR as a copy of TREE for qemu-ppc -L, with an
#      empty file for every attribute the probe may read that TREE lacks, so that nothing of the
#      host shows through the emulator's overlay (an empty attribute reads as a missing one); a
#      lib link that the emulator command put there for a dynamic program is kept
cmake_minimum_required(VERSION 3.25)

if(DEFINED OVERLAY)
  if(IS_SYMLINK ${OVERLAY}/lib)
    file(READ_SYMLINK ${OVERLAY}/lib libraries)
  endif()
  file(REMOVE_RECURSE ${OVERLAY})
  file(COPY ${TREE}/ DESTINATION ${OVERLAY})
  if(DEFINED libraries)
    file(CREATE_LINK ${libraries} ${OVERLAY}/lib SYMBOLIC)
  endif()
  set(shadowed
    sys/firmware/devicetree/base/compatible sys/firmware/devicetree/base/model
    proc/device-tree/compatible sys/devices/soc0/family sys/devices/soc0/machine
    proc/cpuinfo proc/meminfo etc/os-release)
  foreach(cpu RANGE 0 7)
    list(APPEND shadowed
      sys/devices/system/cpu/cpu${cpu}/topology/thread_siblings_list
      sys/devices/system/cpu/cpu${cpu}/topology/core_cpus_list)
  endforeach()
  foreach(index RANGE 0 31)
    list(APPEND shadowed
      sys/devices/system/cpu/cpu0/cache/index${index}/level
      sys/devices/system/cpu/cpu0/cache/index${index}/size)
  endforeach()
  foreach(path IN LISTS shadowed)
    if(NOT EXISTS ${OVERLAY}/${path})
      file(WRITE ${OVERLAY}/${path} "")
    endif()
  endforeach()
endif()

string(REPLACE "|" ";" command "${COMMAND}")
execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE output
                ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "probe failed (${status}): ${errors}")
endif()
file(READ ${EXPECTED} expected)
string(REPLACE "@COMPILER_VERSION@" "${COMPILER_VERSION}" expected "${expected}")
if(NOT output STREQUAL expected)
  message(FATAL_ERROR "probe output differs\n--- expected\n${expected}--- got\n${output}")
endif()
