# Fault injection on the real program: too little address space, and unusual standard input for
# the upload question. The whole run takes minutes and carries the label "slow".
set(fault_scripts ${CMAKE_CURRENT_LIST_DIR}/scripts)

# An address-space limit is meaningless under a sanitizer (its shadow memory alone exceeds it) and
# under qemu-ppc (the emulator's own reservations count against it).
if(NOT KESTRUN_SANITIZER AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME fault_out_of_memory
           COMMAND bash ${fault_scripts}/out_of_memory.sh 40960 $<TARGET_FILE:kestrun>)
  set_tests_properties(fault_out_of_memory PROPERTIES LABELS run TIMEOUT 120)
endif()

# The sanitizer builds have their own real run in CI. On the host, the whole run of
# tests/submit's kept_result_chain answers the question from standard input (a 1 MiB line of "y")
# and runs --submit with standard input closed; every other answer is the unit tests' (upload_stdin,
# console). The PowerPC program refuses in a whole run of its own.
if(NOT KESTRUN_SANITIZER AND CMAKE_CROSSCOMPILING)
  kestrun_add_test(fault_whole_run_stdin_line-n
    LAUNCHER bash ${fault_scripts}/whole_run.sh line-n refused --
    COMMAND $<TARGET_FILE:kestrun>)
  set_tests_properties(fault_whole_run_stdin_line-n PROPERTIES LABELS "run;slow" TIMEOUT 1500)
endif()
