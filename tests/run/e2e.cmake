# Whole benchmark runs checked against the report layout. Each takes one to a few minutes: they
# carry the label "slow" so that `ctest -L slow` runs them alone and `ctest -LE slow` skips them.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(check_transcript ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/scripts/check_transcript.py)

if(CMAKE_CROSSCOMPILING)
  # The emulator shows the host's /proc and /sys; an overlay that says two processors are online
  # gives the run two workers whatever the host has.
  set(e2e_overlay ${CMAKE_BINARY_DIR}/e2e_overlay)
  file(WRITE ${e2e_overlay}/sys/devices/system/cpu/online "0-1\n")
  kestrun_add_test(run_e2e_7447a CPU 7447a OVERLAY ${e2e_overlay}
    LAUNCHER ${check_transcript} --threads 2 --
    COMMAND $<TARGET_FILE:kestrun> --no-system-check --noupload)
  kestrun_add_test(run_e2e_g3_verbose CPU g3 OVERLAY ${e2e_overlay}
    LAUNCHER ${check_transcript} --verbose --threads 2 --
    COMMAND $<TARGET_FILE:kestrun> -v --no-system-check --noupload)
  set_tests_properties(run_e2e_7447a run_e2e_g3_verbose PROPERTIES LABELS "run;slow" TIMEOUT 1500)
else()
  kestrun_add_test(run_e2e LAUNCHER ${check_transcript} --
    COMMAND $<TARGET_FILE:kestrun> --no-system-check --noupload)
  kestrun_add_test(run_e2e_verbose LAUNCHER ${check_transcript} --verbose --
    COMMAND $<TARGET_FILE:kestrun> --verbose --no-system-check --noupload)
  set_tests_properties(run_e2e run_e2e_verbose PROPERTIES LABELS "run;slow" TIMEOUT 900)
endif()
