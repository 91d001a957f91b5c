# Fault injection on the real program: too little address space.
set(fault_scripts ${CMAKE_CURRENT_LIST_DIR}/scripts)

# An address-space limit is meaningless under a sanitizer (its shadow memory alone exceeds it) and
# under qemu-ppc (the emulator's own reservations count against it).
if(NOT KESTRUN_SANITIZER AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME fault_out_of_memory
           COMMAND bash ${fault_scripts}/out_of_memory.sh 40960 $<TARGET_FILE:kestrun>)
  set_tests_properties(fault_out_of_memory PROPERTIES LABELS run TIMEOUT 120)
endif()

# The whole run of tests/submit's kept_result_chain answers the upload question from standard
# input (a 1 MiB line of "y") and runs --submit with standard input closed; every other answer is
# the unit tests' (upload_stdin, console).
