# Whole benchmark runs checked against the report layout. Each takes one to a few minutes: they
# carry the label "slow" so that `ctest -L slow` runs them alone and `ctest -LE slow` skips them.
# A cross build registers its own under tests/run/<assembly architecture>/.
#
# On this host the layout is checked on the whole runs that the results tests make anyway:
# tests/submit's kept_result_chain (the report, then the upload's question) and tests/results'
# browser test (the verbose report, then the upload's answer). run_e2e, a run that uploads
# nothing, stands in for them where they are not built, and is the one real run of a
# sanitizer's build.
if(NOT CMAKE_CROSSCOMPILING AND (KESTRUN_SANITIZER OR NOT TARGET kestrun-results))
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  set(check_transcript ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/scripts/check_transcript.py)
  kestrun_add_test(run_e2e LAUNCHER ${check_transcript} --
    COMMAND $<TARGET_FILE:kestrun> --no-system-check --noupload)
  set_tests_properties(run_e2e PROPERTIES LABELS "run;slow" TIMEOUT 900 COST 90)
endif()
