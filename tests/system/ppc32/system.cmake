# Whole runs under a real PowerPC Linux kernel: qemu-system-ppc boots a G4 (mac99, 7447A) and a
# G3 (g3beige, 750) with a kernel built from Debian's sources (cached outside the build tree, see
# build_kernel.sh) and an initramfs made per run from the static programs of this build. They
# take minutes: labels "system;slow" keep them out of the quick loop; test.sh runs them as a stage
# of their own. The guest has no shared libraries: only a static build is booted.
if(CMAKE_CROSSCOMPILING AND " ${CMAKE_EXE_LINKER_FLAGS} " MATCHES " -static ")
  get_filename_component(system_dir ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
  find_program(KESTRUN_QEMU_SYSTEM_PPC qemu-system-ppc)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  if(NOT KESTRUN_QEMU_SYSTEM_PPC)
    message(STATUS "qemu-system-ppc not found: the whole-machine tests are not registered")
  else()
    add_executable(system_init ${system_dir}/guest/init.cpp)
    target_link_options(system_init PRIVATE -static)

    add_test(NAME system_kernel COMMAND ${system_dir}/build_kernel.sh)
    set_tests_properties(system_kernel PROPERTIES
      FIXTURES_SETUP system_kernel LABELS "system;slow" TIMEOUT 3600)
    foreach(machine g4 g3)
      add_test(NAME system_run_${machine}
        COMMAND ${Python3_EXECUTABLE} ${system_dir}/run_machine.py
                --machine ${machine} --qemu ${KESTRUN_QEMU_SYSTEM_PPC}
                --kernel-script ${system_dir}/build_kernel.sh
                --init $<TARGET_FILE:system_init> --kestrun $<TARGET_FILE:kestrun>
                --probe $<TARGET_FILE:simd_select_probe>
                --work ${CMAKE_CURRENT_BINARY_DIR}/system_${machine})
      set_tests_properties(system_run_${machine} PROPERTIES
        FIXTURES_REQUIRED system_kernel LABELS "system;slow" TIMEOUT 1200)
    endforeach()
  endif()
endif()
