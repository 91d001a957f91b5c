# A whole run on a 750CL model with a Wii's device tree. The emulator traps on every paired-single
# instruction, as a machine does whose boot chain left them switched off; the selection's probe
# must notice and take the scalar path (the model has neither AltiVec nor VSX, so no other RAW
# Extended Instructions kernel could complete), and the run must end normally.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(wii_overlay ${CMAKE_BINARY_DIR}/e2e_wii_overlay)
file(WRITE ${wii_overlay}/sys/devices/system/cpu/online "0-1\n")
file(WRITE ${wii_overlay}/proc/device-tree/compatible "nintendo,wii")
kestrun_add_test(run_e2e_750cl_wii CPU 750cl OVERLAY ${wii_overlay}
  LAUNCHER ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/../scripts/check_transcript.py
           --threads 2 --
  COMMAND $<TARGET_FILE:kestrun> --no-system-check --noupload)
set_tests_properties(run_e2e_750cl_wii PROPERTIES LABELS "run;slow" TIMEOUT 1500)
