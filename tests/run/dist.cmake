# Distribution checks: the manual page renders cleanly and `cmake --install` lays out the program
# and its page (every build); on the static PowerPC build, the release tarball and the .deb that
# the default build packs hold what they should, and their binary runs on a G3 model without the
# cross C library (so it really is static).
find_program(KESTRUN_GROFF groff)
set(dist_check ${CMAKE_CURRENT_LIST_DIR}/dist/check_dist.cmake)
set(dist_scratch ${CMAKE_CURRENT_BINARY_DIR}/dist_scratch)
if(CMAKE_CROSSCOMPILING)
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 dist_qemu)
else()
  set(dist_qemu "")
endif()
set(dist_args
  -DPAGE=${KESTRUN_MAN_PAGE} -DVERSION=${PROJECT_VERSION} -DURL=${KESTRUN_RESULTS_URL}
  -DGROFF=${KESTRUN_GROFF} -DQEMU=${dist_qemu} -DBUILD_DIR=${CMAKE_BINARY_DIR})

add_test(NAME dist_man_page
  COMMAND ${CMAKE_COMMAND} -DMODE=man ${dist_args} -P ${dist_check})
add_test(NAME dist_install
  COMMAND ${CMAKE_COMMAND} -DMODE=install ${dist_args} -DSCRATCH=${dist_scratch}/install
          -P ${dist_check})
set_tests_properties(dist_man_page dist_install PROPERTIES LABELS dist)

if(KESTRUN_RELEASE)
  foreach(mode tarball deb)
    add_test(NAME dist_release_${mode}
      COMMAND ${CMAKE_COMMAND} -DMODE=${mode} ${dist_args} -DSCRATCH=${dist_scratch}/${mode}
              -DTARBALL=${KESTRUN_TARBALL} -DDEB=${KESTRUN_DEB} -P ${dist_check})
    set_tests_properties(dist_release_${mode} PROPERTIES LABELS dist)
  endforeach()
endif()
