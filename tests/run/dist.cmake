# Distribution checks: the manual page renders cleanly and `cmake --install` lays out the program
# and its page (every build); on the static PowerPC build, the release tarball and the .deb that
# the default build packs hold what they should, and their binary runs on a G3 model without the
# cross C library (so it really is static).
find_package(Python3 COMPONENTS Interpreter REQUIRED)
find_program(KESTRUN_GROFF groff)
set(dist_check ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/dist/check_dist.py)
set(dist_scratch ${CMAKE_CURRENT_BINARY_DIR}/dist_scratch)
if(CMAKE_CROSSCOMPILING)
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 dist_qemu)
else()
  set(dist_qemu "")
endif()
set(dist_args
  --page ${KESTRUN_MAN_PAGE} --version ${PROJECT_VERSION} --url ${KESTRUN_RESULTS_URL}
  --groff=${KESTRUN_GROFF} --qemu=${dist_qemu} --cmake ${CMAKE_COMMAND}
  --build-dir ${CMAKE_BINARY_DIR})

add_test(NAME dist_man_page COMMAND ${dist_check} man ${dist_args})
add_test(NAME dist_install
  COMMAND ${dist_check} install ${dist_args} --scratch ${dist_scratch}/install)
set_tests_properties(dist_man_page dist_install PROPERTIES LABELS dist)

if(KESTRUN_RELEASE)
  foreach(mode tarball deb)
    add_test(NAME dist_release_${mode}
      COMMAND ${dist_check} ${mode} ${dist_args} --scratch ${dist_scratch}/${mode}
              --tarball ${KESTRUN_TARBALL} --deb ${KESTRUN_DEB})
    set_tests_properties(dist_release_${mode} PROPERTIES LABELS dist)
  endforeach()
endif()
