# Whole runs that upload to a service on this machine (label "slow"): the unchanged program linked
# with a local results URL. Each service listens on a fixed port: never two tests on one at once.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
function(add_local_client target url)
  add_executable(${target} ${CMAKE_SOURCE_DIR}/run/main.cpp
                 ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/e2e/local_results_url.cpp)
  target_compile_definitions(${target} PRIVATE LOCAL_RESULTS_URL="${url}")
  target_link_libraries(${target} PRIVATE kestrun_core)
endfunction()

if(CMAKE_CROSSCOMPILING)
  # The PowerPC program's request and document, byte for byte, as a test service receives them.
  add_local_client(kestrun_local_upload http://127.0.0.1:18080/kestrun)
  set(upload_overlay ${CMAKE_BINARY_DIR}/e2e_overlay)
  file(WRITE ${upload_overlay}/sys/devices/system/cpu/online "0-1\n")
  kestrun_add_test(upload_e2e_7447a CPU 7447a OVERLAY ${upload_overlay}
    LAUNCHER ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/e2e/upload_e2e.py
    COMMAND $<TARGET_FILE:kestrun_local_upload>)
  set_tests_properties(upload_e2e_7447a PROPERTIES LABELS "submit;slow" TIMEOUT 1500
                       RESOURCE_LOCK port_18080)
elseif(TARGET kestrun-results)
  # A run whose upload finds no service keeps its result; --submit sends it once the service is
  # up, and kestrun-results verifies it with the scalar kernel that this host's RAW suite runs.
  add_local_client(kestrun_kept_client http://127.0.0.1:18083/kestrun)
  add_test(NAME kept_result_chain
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/e2e/kept_result_chain.py
                   --service $<TARGET_FILE:kestrun-results> --port 18083 --prefix /kestrun
                   --kernel scalar -- $<TARGET_FILE:kestrun_kept_client>)
  set_tests_properties(kept_result_chain PROPERTIES LABELS "submit;slow" TIMEOUT 1500
                       RESOURCE_LOCK port_18083)
endif()
