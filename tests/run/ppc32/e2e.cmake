# Whole benchmark runs under qemu-ppc checked against the report layout (label "slow"). The
# emulator shows the host's /proc and /sys; an overlay that says two processors are online gives
# each run two workers whatever the host has.
#
# The G4 run takes the AltiVec kernel, the verbose G3 run the scalar fallback. The other verbose
# run is a 750CL with a Wii's device tree: a G3 core (no AltiVec, no fsqrt) whose paired singles the emulator traps, as a machine does whose boot
# chain left them switched off. The selection's probe must notice and take the scalar path (no
# other RAW Extended Instructions kernel could complete there), and the run must end normally.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(check_transcript ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/../scripts/check_transcript.py)

set(e2e_overlay ${CMAKE_BINARY_DIR}/e2e_overlay)
file(WRITE ${e2e_overlay}/sys/devices/system/cpu/online "0-1\n")
kestrun_add_test(run_e2e_7447a CPU 7447a OVERLAY ${e2e_overlay}
  LAUNCHER ${check_transcript} --threads 2 --
  COMMAND $<TARGET_FILE:kestrun> --no-system-check --noupload)

kestrun_add_test(run_e2e_g3_verbose CPU g3 OVERLAY ${e2e_overlay}
  LAUNCHER ${check_transcript} --verbose --threads 2 --
  COMMAND $<TARGET_FILE:kestrun> -v --no-system-check --noupload)

set(wii_overlay ${CMAKE_BINARY_DIR}/e2e_wii_overlay)
file(WRITE ${wii_overlay}/sys/devices/system/cpu/online "0-1\n")
file(WRITE ${wii_overlay}/proc/device-tree/compatible "nintendo,wii")
kestrun_add_test(run_e2e_750cl_wii_verbose CPU 750cl OVERLAY ${wii_overlay}
  LAUNCHER ${check_transcript} --verbose --threads 2 --
  COMMAND $<TARGET_FILE:kestrun> -v --no-system-check --noupload)

set_tests_properties(run_e2e_7447a run_e2e_g3_verbose run_e2e_750cl_wii_verbose PROPERTIES
  LABELS "run;slow" TIMEOUT 1500)
