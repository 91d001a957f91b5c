# The program's own entry point (run/<architecture>/entry.S). On a processor without an FPU it
# must refuse in one line with status 2 before the C library's start-up dies of an illegal
# instruction; on every other processor the start must go on exactly as before.
if(TARGET kestrun_entry)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  set(entry_tests ${CMAKE_CURRENT_LIST_DIR}/entry)
  set(check_start ${Python3_EXECUTABLE} ${entry_tests}/check_start.py)

  # Processor models need the emulator. --help would print the usage line: the refusal comes
  # before anything the program does. Only a static program can refuse: a dynamic loader saves
  # the FPU's registers (setjmp) before it enters any program.
  if(CMAKE_CROSSCOMPILING)
    if(KESTRUN_STATIC_LINK)
      foreach(cpu e500v1 e500v2 e200z6 405 440gp mpc8xx)
        kestrun_add_test(entry_refuses_${cpu} CPU ${cpu}
          LAUNCHER ${check_start} --refused ${entry_tests}/no_fpu_stderr.txt --
          COMMAND $<TARGET_FILE:kestrun> --help)
        set_tests_properties(entry_refuses_${cpu} PROPERTIES LABELS run)
      endforeach()
    endif()
    foreach(cpu 7447a g3 e500mc 440epb)
      kestrun_add_test(entry_starts_${cpu} CPU ${cpu}
        LAUNCHER ${check_start} --usage $<TARGET_FILE:kestrun> --
        COMMAND $<TARGET_FILE:kestrun> --help)
      set_tests_properties(entry_starts_${cpu} PROPERTIES LABELS run)
    endforeach()
  endif()

  # The same probe linked twice from the same objects, entered once through kestrun_entry and
  # once directly; record_start.S notes the registers on the way into _start in both.
  foreach(start plain entry)
    add_executable(entry_probe_${start}
      ${entry_tests}/entry_probe.cpp ${entry_tests}/record_start.S
      $<TARGET_OBJECTS:kestrun_entry>)
    target_include_directories(entry_probe_${start} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_options(entry_probe_${start} PRIVATE -Wl,--wrap=_start -Wl,--build-id=none)
    if(KESTRUN_QEMU_PRELOAD)
      add_dependencies(entry_probe_${start} distance_padding)
    endif()
  endforeach()
  target_link_options(entry_probe_plain PRIVATE -Wl,-e,__wrap__start)
  target_link_options(entry_probe_entry PRIVATE $<TARGET_PROPERTY:kestrun_entry,INTERFACE_LINK_OPTIONS>)
  kestrun_emulator(probe_qemu)
  add_test(NAME entry_passes_the_start_through
    COMMAND ${Python3_EXECUTABLE} ${entry_tests}/compare_starts.py
            --scratch ${CMAKE_CURRENT_BINARY_DIR}/entry_probe_scratch
            --plain $<TARGET_FILE:entry_probe_plain> --entry $<TARGET_FILE:entry_probe_entry>
            -- ${probe_qemu})
  set_tests_properties(entry_passes_the_start_through PROPERTIES LABELS run)
endif()
