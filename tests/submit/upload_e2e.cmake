# A whole run that uploads to a service on this machine (label "slow"): the unchanged program
# linked with a local results URL. The service listens on a fixed port: never two tests on it at
# once. The PowerPC program's whole runs upload from the real kernels of the system stage.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
function(add_local_client target url)
  add_executable(${target} ${CMAKE_SOURCE_DIR}/run/main.cpp
                 ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/e2e/local_results_url.cpp)
  target_compile_definitions(${target} PRIVATE LOCAL_RESULTS_URL="${url}")
  target_link_libraries(${target} PRIVATE kestrun_core)
endfunction()

if(NOT CMAKE_CROSSCOMPILING AND TARGET kestrun-results)
  # A run whose upload finds no service keeps its result; --submit sends it once the service is
  # up, and kestrun-results verifies it with the scalar kernel that this host's RAW suite runs.
  add_local_client(kestrun_kept_client http://127.0.0.1:18083/kestrun)
  add_test(NAME kept_result_chain
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/e2e/kept_result_chain.py
                   --service $<TARGET_FILE:kestrun-results> --port 18083 --prefix /kestrun
                   --kernel scalar -- $<TARGET_FILE:kestrun_kept_client>)
  set_tests_properties(kept_result_chain PROPERTIES LABELS "submit;slow" TIMEOUT 1500
                       RESOURCE_LOCK port_18083 COST 90)
endif()
