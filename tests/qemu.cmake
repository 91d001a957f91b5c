# How the tests start target programs. On a cross build every program runs under the user-mode
# emulator that the toolchain names, with a processor model (-cpu) and a directory (-L) whose files
# stand in for the machine's: an absolute path that exists below it is opened there, every other
# one on the host. That directory is the cross C library's, or an overlay holding a few /proc and
# /sys files (on a dynamic build with a lib/ link to the cross C library, so that the program
# still finds its loader).
#
# A dynamic cross build also preloads a 100 MiB library into every program, which pushes the
# shared libraries as far from the executable as a real PowerPC kernel puts them: a call that
# only reaches them through the PLT then fails at start-up, as it would on the machine itself.
#
# kestrun_emulator(<var> [CPU <model>] [OVERLAY <dir>] [EMULATOR <program>])
#   Sets <var> to the command prefix (a list) that runs a target program; empty on a native build.
#   EMULATOR names another emulator (qemu-ppc64 for a static 64-bit harness): only -cpu is added.
#
# kestrun_add_test(<name> [CPU <model>] [OVERLAY <dir>] [EMULATOR <program>]
#                  [LAUNCHER <command>...] COMMAND <program> [<argument>...])
#   Registers the test <launcher...> <emulator prefix...> <program> <arguments...>; a launcher is a
#   checking script that runs the rest of the line itself.

set(KESTRUN_QEMU_PRELOAD "")
if(CMAKE_CROSSCOMPILING AND NOT " ${CMAKE_EXE_LINKER_FLAGS} " MATCHES " -static ")
  add_library(distance_padding SHARED ${CMAKE_CURRENT_LIST_DIR}/support/distance_padding.S)
  set_target_properties(distance_padding PROPERTIES
    LINKER_LANGUAGE CXX LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set(KESTRUN_QEMU_PRELOAD ${CMAKE_CURRENT_BINARY_DIR}/libdistance_padding.so)
endif()

function(kestrun_emulator out)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CPU;OVERLAY;EMULATOR" "")
  if(NOT CMAKE_CROSSCOMPILING)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  if(NOT arg_CPU)
    set(arg_CPU ${PPC_QEMU_CPU})
  endif()
  if(arg_EMULATOR)
    set(${out} ${arg_EMULATOR} -cpu ${arg_CPU} PARENT_SCOPE)
    return()
  endif()
  set(libraries ${KESTRUN_QEMU_LIBRARIES})
  if(arg_OVERLAY)
    file(MAKE_DIRECTORY ${arg_OVERLAY})
    if(KESTRUN_QEMU_PRELOAD)
      file(CREATE_LINK ${KESTRUN_QEMU_LIBRARIES}/lib ${arg_OVERLAY}/lib SYMBOLIC)
    endif()
    set(libraries ${arg_OVERLAY})
  endif()
  set(command ${KESTRUN_QEMU} -cpu ${arg_CPU} -L ${libraries})
  if(KESTRUN_QEMU_PRELOAD)
    list(APPEND command -E LD_PRELOAD=${KESTRUN_QEMU_PRELOAD})
  endif()
  set(${out} ${command} PARENT_SCOPE)
endfunction()

function(kestrun_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CPU;OVERLAY;EMULATOR" "LAUNCHER;COMMAND")
  set(options)
  foreach(key CPU OVERLAY EMULATOR)
    if(arg_${key})
      list(APPEND options ${key} ${arg_${key}})
    endif()
  endforeach()
  kestrun_emulator(emulator ${options})
  add_test(NAME ${name} COMMAND ${arg_LAUNCHER} ${emulator} ${arg_COMMAND})
endfunction()

# Test programs and gtest discovery (which runs them at build time) use the default command.
kestrun_emulator(CMAKE_CROSSCOMPILING_EMULATOR)
set(KESTRUN_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
