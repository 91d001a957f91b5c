# cmake -DMODE=man|install|tarball|deb -DPAGE=<generated kestrun.1> -DVERSION=... -DURL=...
#       -DGROFF=<groff> -DQEMU=<qemu-ppc or empty> -DBUILD_DIR=... [-DSCRATCH=...]
#       [-DTARBALL=...] [-DDEB=...] -P check_dist.cmake
cmake_minimum_required(VERSION 3.25)

set(usage_tail " [-v|--verbose] [--upload|--noupload] [--no-system-check]\n")

# Runs a command and fails unless it exits with 0 and writes nothing on standard error.
function(run_clean out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE stdout
                  ERROR_VARIABLE stderr)
  if(NOT status EQUAL 0 OR NOT stderr STREQUAL "")
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "${shown}: status ${status}\n${stderr}")
  endif()
  set(${out} "${stdout}" PARENT_SCOPE)
endfunction()

function(expect_contains text what)
  foreach(needle IN LISTS ARGN)
    string(FIND "${text}" "${needle}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${what} lacks '${needle}':\n${text}")
    endif()
  endforeach()
endfunction()

# The page renders without a single groff warning, and says what this build is.
function(check_page page)
  if(NOT GROFF)
    message(FATAL_ERROR "groff is not installed (package groff-base)")
  endif()
  run_clean(ignored ${GROFF} -ww -man -z ${page})
  # One long line per paragraph and no hyphenation, so that phrases can be searched for.
  run_clean(text ${GROFF} -ww -man -Tascii -P-cbou -rLL=2000n -rHY=0 ${page})
  string(REGEX REPLACE "[ \n]+" " " text "${text}")
  expect_contains("${text}" "manual page ${page}"
    "kestrun ${VERSION}" "${URL}" "-v, --verbose" "--upload" "--noupload" "--no-system-check"
    "-h, --help" "EXIT STATUS" "RAW" "REAL" "ns/access" "10^6 bytes" "no host name, user name")
  file(READ ${page} source)
  if(source MATCHES "@[A-Z_]+@")
    message(FATAL_ERROR "${page} has an unsubstituted ${CMAKE_MATCH_0}")
  endif()
endfunction()

# Runs <program> -h (under qemu-ppc -cpu g3 for a PowerPC binary, without the cross C library)
# and expects the usage line under the name it was started with.
function(check_usage program)
  if(QEMU)
    set(command ${QEMU} -cpu g3 ${program} -h)
  else()
    set(command ${program} -h)
  endif()
  run_clean(stdout ${command})
  if(NOT stdout STREQUAL "usage: ${program}${usage_tail}")
    message(FATAL_ERROR "${program} -h printed:\n${stdout}")
  endif()
endfunction()

function(expect_same_file actual expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${actual} ${expected}
                  RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "${actual} differs from ${expected}")
  endif()
endfunction()

function(fresh_dir dir)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
endfunction()

if(MODE STREQUAL "man")
  check_page(${PAGE})
  find_program(MAN man)
  if(MAN)
    run_clean(ignored ${CMAKE_COMMAND} -E env MANWIDTH=80 MANPAGER=cat PAGER=cat
              ${MAN} --warnings -l ${PAGE})
  endif()

elseif(MODE STREQUAL "install")
  fresh_dir(${SCRATCH})
  run_clean(ignored ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${SCRATCH})
  foreach(file bin/kestrun share/man/man1/kestrun.1 share/doc/kestrun/README.md)
    if(NOT EXISTS ${SCRATCH}/${file})
      message(FATAL_ERROR "cmake --install did not install ${file}")
    endif()
  endforeach()
  expect_same_file(${SCRATCH}/share/man/man1/kestrun.1 ${PAGE})
  check_usage(${SCRATCH}/bin/kestrun)

elseif(MODE STREQUAL "tarball")
  get_filename_component(release_dir ${TARBALL} DIRECTORY)
  get_filename_component(name ${TARBALL} NAME)
  if(NOT EXISTS ${TARBALL} OR NOT EXISTS ${TARBALL}.sha256)
    message(FATAL_ERROR "${TARBALL} or its .sha256 is missing: build the target release first")
  endif()
  if(NOT name STREQUAL "kestrun-${VERSION}-powerpc-linux-static.tar.gz")
    message(FATAL_ERROR "unexpected tarball name ${name}")
  endif()
  # The sum file is in sha256sum's own format and names the file beside it.
  execute_process(COMMAND sha256sum -c ${name}.sha256 WORKING_DIRECTORY ${release_dir}
                  RESULT_VARIABLE status OUTPUT_VARIABLE stdout ERROR_VARIABLE stdout)
  if(NOT status EQUAL 0 OR NOT stdout STREQUAL "${name}: OK\n")
    message(FATAL_ERROR "sha256sum -c ${name}.sha256: status ${status}\n${stdout}")
  endif()

  fresh_dir(${SCRATCH})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xzf ${TARBALL} WORKING_DIRECTORY ${SCRATCH}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${TARBALL}")
  endif()
  set(top ${SCRATCH}/kestrun-${VERSION}-powerpc-linux-static)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${SCRATCH} ${SCRATCH}/*)
  list(SORT files)
  set(expected
    kestrun-${VERSION}-powerpc-linux-static/bin/kestrun
    kestrun-${VERSION}-powerpc-linux-static/share/doc/kestrun/README.md
    kestrun-${VERSION}-powerpc-linux-static/share/man/man1/kestrun.1)
  if(NOT files STREQUAL expected)
    message(FATAL_ERROR "the tarball holds:\n${files}\nexpected:\n${expected}")
  endif()
  expect_same_file(${top}/share/man/man1/kestrun.1 ${PAGE})
  check_page(${top}/share/man/man1/kestrun.1)
  check_usage(${top}/bin/kestrun)

elseif(MODE STREQUAL "deb")
  if(NOT EXISTS ${DEB})
    message(FATAL_ERROR "${DEB} is missing: build the target release first")
  endif()
  run_clean(info dpkg-deb --info ${DEB})
  foreach(field "Package: kestrun" "Version: ${VERSION}" "Architecture: powerpc")
    if(NOT info MATCHES "\n ${field}\n")
      message(FATAL_ERROR "the control data lacks '${field}':\n${info}")
    endif()
  endforeach()
  if(NOT info MATCHES "\n Maintainer: [^\n]+<[^>\n]+@[^>\n]+>\n")
    message(FATAL_ERROR "the control data has no maintainer with an address:\n${info}")
  endif()
  if(NOT info MATCHES "\n Description: [^\n]+\n  [^\n]+")
    message(FATAL_ERROR "the control data has no synopsis and long description:\n${info}")
  endif()
  # A static binary needs nothing from the system.
  if(info MATCHES "\n (Pre-)?Depends:")
    message(FATAL_ERROR "the static package declares dependencies:\n${info}")
  endif()

  run_clean(contents dpkg-deb --contents ${DEB})
  string(REGEX MATCHALL "\\./[^\n]*[^/\n]\n" paths "${contents}")
  string(REPLACE "\n" "" paths "${paths}")
  list(SORT paths)
  set(expected ./usr/bin/kestrun ./usr/share/doc/kestrun/README.md
               ./usr/share/man/man1/kestrun.1.gz)
  if(NOT paths STREQUAL expected)
    message(FATAL_ERROR "the package installs:\n${paths}\nexpected:\n${expected}")
  endif()
  if(NOT contents MATCHES "-rwxr-xr-x root/root[^\n]* \\./usr/bin/kestrun\n")
    message(FATAL_ERROR "/usr/bin/kestrun is not an executable owned by root:\n${contents}")
  endif()

  fresh_dir(${SCRATCH})
  run_clean(ignored dpkg-deb -x ${DEB} ${SCRATCH})
  execute_process(COMMAND gzip -dc ${SCRATCH}/usr/share/man/man1/kestrun.1.gz
                  OUTPUT_FILE ${SCRATCH}/kestrun.1 RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the packaged manual page is not gzip data")
  endif()
  expect_same_file(${SCRATCH}/kestrun.1 ${PAGE})
  check_usage(${SCRATCH}/usr/bin/kestrun)

else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()
