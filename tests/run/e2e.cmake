# Whole benchmark runs checked against the report layout. Each takes one to a few minutes: they
# carry the label "slow" so that `ctest -L slow` runs them alone and `ctest -LE slow` skips them.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(check_transcript ${CMAKE_CURRENT_LIST_DIR}/scripts/check_transcript.py)

if(CMAKE_CROSSCOMPILING)
  # The emulator shows the host's /proc and /sys; an overlay that says two processors are online
  # gives the run two workers whatever the host has.
  set(e2e_overlay ${CMAKE_BINARY_DIR}/e2e_overlay)
  file(WRITE ${e2e_overlay}/sys/devices/system/cpu/online "0-1\n")
  add_test(NAME run_e2e_7447a
           COMMAND ${Python3_EXECUTABLE} ${check_transcript} --threads 2 --
                   qemu-ppc -cpu 7447a -L ${e2e_overlay} $<TARGET_FILE:kestrun>
                   --no-system-check --noupload)
  add_test(NAME run_e2e_g3_verbose
           COMMAND ${Python3_EXECUTABLE} ${check_transcript} --verbose --threads 2 --
                   qemu-ppc -cpu g3 -L ${e2e_overlay} $<TARGET_FILE:kestrun>
                   -v --no-system-check --noupload)
  set_tests_properties(run_e2e_7447a run_e2e_g3_verbose PROPERTIES LABELS "run;slow" TIMEOUT 1500)
else()
  add_test(NAME run_e2e
           COMMAND ${Python3_EXECUTABLE} ${check_transcript} --
                   $<TARGET_FILE:kestrun> --no-system-check --noupload)
  add_test(NAME run_e2e_verbose
           COMMAND ${Python3_EXECUTABLE} ${check_transcript} --verbose --
                   $<TARGET_FILE:kestrun> --verbose --no-system-check --noupload)
  set_tests_properties(run_e2e run_e2e_verbose PROPERTIES LABELS "run;slow" TIMEOUT 900)
endif()
