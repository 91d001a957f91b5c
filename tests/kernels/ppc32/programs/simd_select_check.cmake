# cmake -P helper: runs PROGRAM under QEMU -cpu CPU -L OVERLAY and checks that its output matches
# EXPECT and that it either exits with 0 or, with SIGILL set, dies of an illegal instruction.
execute_process(
  COMMAND ${QEMU} -cpu ${CPU} -L ${OVERLAY} ${PROGRAM}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors)
message("exit: ${result}\n${output}${errors}")
if(NOT output MATCHES "${EXPECT}")
  message(FATAL_ERROR "output does not match '${EXPECT}'")
endif()
if(SIGILL)
  if(NOT result MATCHES "Illegal|^132$")
    message(FATAL_ERROR "expected death by SIGILL, got '${result}'")
  endif()
elseif(NOT result EQUAL 0)
  message(FATAL_ERROR "expected exit status 0, got '${result}'")
endif()
