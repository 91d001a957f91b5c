# Whole runs under a real PowerPC Linux kernel, five machines booted by qemu-system-ppc(64) with
# kernels built from Debian's sources (cached outside the build tree, see build_kernel.sh) and an
# initramfs made per run from the static programs of this build: a G4 (mac99, 7447A) and a G3
# (g3beige, 750) on a 32-bit PowerMac kernel, two e500mc cores on qemu's e500 board, and a 64-bit
# kernel running the 32-bit program on two POWER9 cores (pSeries) and on a PowerMac G5 (970FX).
# Each guest uploads its run over qemu's user-mode network to a kestrun-results of the host build
# (KESTRUN_RESULTS_SERVICE), which must verify it with the machine's extended-instructions kernel.
# They take minutes: labels "system;slow" keep them out of the quick loop; test.sh runs them as a
# stage of its own. The guest has no shared libraries: only a static build is booted.
if(CMAKE_CROSSCOMPILING AND " ${CMAKE_EXE_LINKER_FLAGS} " MATCHES " -static ")
  get_filename_component(system_dir ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
  find_program(KESTRUN_QEMU_SYSTEM_PPC qemu-system-ppc)
  find_program(KESTRUN_QEMU_SYSTEM_PPC64 qemu-system-ppc64)
  set(KESTRUN_RESULTS_SERVICE ${CMAKE_SOURCE_DIR}/build/host/kestrun-results CACHE FILEPATH
      "The results service that the whole-machine tests upload to (built by the host preset)")
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  if(NOT KESTRUN_QEMU_SYSTEM_PPC OR NOT KESTRUN_QEMU_SYSTEM_PPC64)
    message(STATUS "qemu-system-ppc or -ppc64 not found: the whole-machine tests are not registered")
  else()
    add_executable(system_init ${system_dir}/guest/init.cpp)
    target_link_options(system_init PRIVATE -static)

    # The name-service module that the guests' nsswitch.conf names and that must never be loaded.
    add_library(system_nss_abort SHARED ${system_dir}/guest/nss_abort.cpp)
    target_link_options(system_nss_abort PRIVATE -nostdlib)
    set_target_properties(system_nss_abort PROPERTIES PREFIX "" OUTPUT_NAME libnss_kestrunabort
                          SUFFIX .so.2)

    foreach(kernel pmac32 e500mc book3s64)
      add_test(NAME system_kernel_${kernel} COMMAND ${system_dir}/build_kernel.sh ${kernel})
      set_tests_properties(system_kernel_${kernel} PROPERTIES
        FIXTURES_SETUP system_kernel_${kernel} LABELS "system;slow" TIMEOUT 3600)
    endforeach()

    # machine, its qemu, its kernel, and the port of its results service on this machine (each
    # machine has its own, so that they can run at the same time).
    set(system_machines
      "g4 ${KESTRUN_QEMU_SYSTEM_PPC} pmac32 18090"
      "g3 ${KESTRUN_QEMU_SYSTEM_PPC} pmac32 18091"
      "e500mc ${KESTRUN_QEMU_SYSTEM_PPC64} e500mc 18092"
      "pseries ${KESTRUN_QEMU_SYSTEM_PPC64} book3s64 18093"
      "g5 ${KESTRUN_QEMU_SYSTEM_PPC64} book3s64 18094")
    foreach(entry IN LISTS system_machines)
      separate_arguments(entry)
      list(GET entry 0 machine)
      list(GET entry 1 qemu)
      list(GET entry 2 kernel)
      list(GET entry 3 port)
      # The unchanged program, its own entry point included, built for the service of this
      # machine's test, by a host name that the guest resolves through its /etc/hosts.
      add_executable(system_kestrun_${machine} ${CMAKE_SOURCE_DIR}/run/main.cpp
                     ${CMAKE_SOURCE_DIR}/tests/results/chain_results_url.cpp)
      target_compile_definitions(system_kestrun_${machine} PRIVATE
        CHAIN_RESULTS_URL="http://results.kestrun.test:${port}")
      target_link_libraries(system_kestrun_${machine} PRIVATE kestrun_core)
      if(TARGET kestrun_entry)
        target_link_libraries(system_kestrun_${machine} PRIVATE kestrun_entry)
      endif()
      add_test(NAME system_run_${machine}
        COMMAND ${Python3_EXECUTABLE} ${system_dir}/run_machine.py
                --machine ${machine} --qemu ${qemu}
                --kernel-script ${system_dir}/build_kernel.sh
                --init $<TARGET_FILE:system_init> --kestrun $<TARGET_FILE:system_kestrun_${machine}>
                --probe $<TARGET_FILE:simd_select_probe>
                --nss-module $<TARGET_FILE:system_nss_abort>
                --service ${KESTRUN_RESULTS_SERVICE} --port ${port}
                --work ${CMAKE_CURRENT_BINARY_DIR}/system_${machine})
      set_tests_properties(system_run_${machine} PROPERTIES
        FIXTURES_REQUIRED system_kernel_${kernel} LABELS "system;slow" TIMEOUT 1500)
    endforeach()
  endif()
endif()
