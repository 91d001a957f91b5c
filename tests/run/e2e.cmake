# Whole benchmark runs checked against the report layout. Each takes one to a few minutes: they
# carry the label "slow" so that `ctest -L slow` runs them alone and `ctest -LE slow` skips them.
# A cross build registers its own under tests/run/<assembly architecture>/.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  set(check_transcript ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/scripts/check_transcript.py)
  kestrun_add_test(run_e2e LAUNCHER ${check_transcript} --
    COMMAND $<TARGET_FILE:kestrun> --no-system-check --noupload)
  set_tests_properties(run_e2e PROPERTIES LABELS "run;slow" TIMEOUT 900)
  # The verbose report's layout is checked on the whole run that tests/results' browser test
  # makes anyway (it uploads with --verbose); the PowerPC builds check their own.
endif()
