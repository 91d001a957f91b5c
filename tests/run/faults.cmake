# Fault injection on the real program: too little address space, and unusual standard input for
# the upload question. The whole runs take minutes each and carry the label "slow".
set(fault_scripts ${CMAKE_CURRENT_LIST_DIR}/scripts)

# An address-space limit is meaningless under a sanitizer (its shadow memory alone exceeds it) and
# under qemu-ppc (the emulator's own reservations count against it).
if(NOT KESTRUN_SANITIZER AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME fault_out_of_memory
           COMMAND bash ${fault_scripts}/out_of_memory.sh 40960 $<TARGET_FILE:kestrun>)
  set_tests_properties(fault_out_of_memory PROPERTIES LABELS run TIMEOUT 120)
endif()

# The sanitizer builds have their own real run in CI.
if(NOT KESTRUN_SANITIZER)
  set(whole_run_cases line-n:refused)
  if(NOT CMAKE_CROSSCOMPILING)
    list(APPEND whole_run_cases closed:refused)
    # A yes goes to the built-in service; only try it when that host cannot exist.
    string(REGEX MATCH "^http://([^/:]+)" url_host_match "${KESTRUN_RESULTS_URL}")
    set(url_host ${CMAKE_MATCH_1})
    if(url_host MATCHES "\\.invalid$")
      list(APPEND whole_run_cases line-y:unresolvable)
    endif()
  endif()
  foreach(run_case IN LISTS whole_run_cases)
    string(REPLACE ":" ";" run_case_parts ${run_case})
    list(GET run_case_parts 0 stdin_kind)
    list(GET run_case_parts 1 expect)
    set(host_arg)
    if(expect STREQUAL "unresolvable")
      set(host_arg ${url_host})
    endif()
    kestrun_add_test(fault_whole_run_stdin_${stdin_kind}
      LAUNCHER bash ${fault_scripts}/whole_run.sh ${stdin_kind} ${expect} ${host_arg} --
      COMMAND $<TARGET_FILE:kestrun>)
    set_tests_properties(fault_whole_run_stdin_${stdin_kind} PROPERTIES
                         LABELS "run;slow" TIMEOUT 1500)
  endforeach()
endif()
