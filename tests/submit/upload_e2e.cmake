# A whole run that uploads to a service on this machine (label "slow"): the unchanged program
# linked with a local results URL.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_executable(kestrun_local_upload ${CMAKE_SOURCE_DIR}/run/main.cpp
               ${CMAKE_CURRENT_LIST_DIR}/e2e/local_results_url.cpp)
target_link_libraries(kestrun_local_upload PRIVATE kestrun_core)
set(upload_e2e ${CMAKE_CURRENT_LIST_DIR}/e2e/upload_e2e.py)
if(CMAKE_CROSSCOMPILING)
  set(upload_overlay ${CMAKE_BINARY_DIR}/e2e_overlay)
  file(WRITE ${upload_overlay}/sys/devices/system/cpu/online "0-1\n")
  kestrun_add_test(upload_e2e_7447a CPU 7447a OVERLAY ${upload_overlay}
    LAUNCHER ${Python3_EXECUTABLE} ${upload_e2e} COMMAND $<TARGET_FILE:kestrun_local_upload>)
  set(upload_test upload_e2e_7447a)
else()
  kestrun_add_test(upload_e2e LAUNCHER ${Python3_EXECUTABLE} ${upload_e2e}
                   COMMAND $<TARGET_FILE:kestrun_local_upload>)
  set(upload_test upload_e2e)
endif()
# The service listens on a fixed port: never two at once.
set_tests_properties(${upload_test} PROPERTIES LABELS "submit;slow" TIMEOUT 1500
                     RESOURCE_LOCK port_18080)
