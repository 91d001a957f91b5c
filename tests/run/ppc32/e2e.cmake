# Whole benchmark runs under qemu-ppc checked against the report layout (label "slow"). The
# emulator shows the host's /proc and /sys; an overlay that says two processors are online gives
# each run two workers whatever the host has.
#
# The static build's whole runs on a G4 (AltiVec) and a G3 (the scalar fallback) are the system
# stage's, under real kernels, whose reports are checked against the same layout. Here: a
# verbose run on a 750CL with a Wii's device tree, a G3 core (no AltiVec, no fsqrt) whose paired
# singles the emulator traps, as a machine does whose boot chain left them switched off: the
# selection's probe must notice and take the scalar path (no other RAW Extended Instructions
# kernel could complete there), and the run must end normally. The dynamic build, which the
# system stage does not boot, makes its G4 run here.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(check_transcript ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/../scripts/check_transcript.py)

if(NOT KESTRUN_STATIC_LINK)
  set(e2e_overlay ${CMAKE_BINARY_DIR}/e2e_overlay)
  file(WRITE ${e2e_overlay}/sys/devices/system/cpu/online "0-1\n")
  kestrun_add_test(run_e2e_7447a CPU 7447a OVERLAY ${e2e_overlay}
    LAUNCHER ${check_transcript} --threads 2 --
    COMMAND $<TARGET_FILE:kestrun> --no-system-check --noupload)
  set_tests_properties(run_e2e_7447a PROPERTIES LABELS "run;slow" TIMEOUT 1500 COST 150)
endif()

set(wii_overlay ${CMAKE_BINARY_DIR}/e2e_wii_overlay)
file(WRITE ${wii_overlay}/sys/devices/system/cpu/online "0-1\n")
file(WRITE ${wii_overlay}/proc/device-tree/compatible "nintendo,wii")
kestrun_add_test(run_e2e_750cl_wii_verbose CPU 750cl OVERLAY ${wii_overlay}
  LAUNCHER ${check_transcript} --verbose --threads 2 --
  COMMAND $<TARGET_FILE:kestrun> -v --no-system-check --noupload)
set_tests_properties(run_e2e_750cl_wii_verbose PROPERTIES LABELS "run;slow" TIMEOUT 1500 COST 100)
