# Installation and release packages.
#
# `cmake --install` puts the program into bin/ and its manual page into share/man/man1/ (and the
# README into share/doc/kestrun/) for every build. A static 32-bit PowerPC build also packs that
# same tree, stripped, into the two release files people download: a tarball that runs anywhere
# (kestrun-<version>-powerpc-linux-static.tar.gz, with a sha256sum file beside it) and a .deb for
# Debian's powerpc architecture. The `release` target builds them, and is part of the default
# build there, so a plain build of the ppc preset leaves them in build/ppc/release/.
include(GNUInstallDirs)

# The page states the version and the results service address of this very build. Its date
# follows SOURCE_DATE_EPOCH when that is set, so a reproducible build gets a fixed page.
string(TIMESTAMP KESTRUN_MAN_DATE "%Y-%m-%d" UTC)
set(KESTRUN_MAN_PAGE ${CMAKE_BINARY_DIR}/man/kestrun.1)
configure_file(${CMAKE_SOURCE_DIR}/man/kestrun.1.in ${KESTRUN_MAN_PAGE} @ONLY)

install(TARGETS kestrun RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${KESTRUN_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The release files are only worth making from the static cross build: a dynamically linked
# binary would tie the tarball to one C library version.
if(KESTRUN_ASM_ARCH STREQUAL "ppc32" AND " ${CMAKE_EXE_LINKER_FLAGS} " MATCHES " -static ")
  set(kestrun_static_ppc ON)
else()
  set(kestrun_static_ppc OFF)
endif()
option(KESTRUN_RELEASE "Build the release tarball and .deb with every build" ${kestrun_static_ppc})
set(KESTRUN_MAINTAINER "kestrun developers <kestrun@kestrun.invalid>" CACHE STRING
    "Maintainer line of the .deb")

if(NOT KESTRUN_RELEASE)
  return()
endif()

set(KESTRUN_RELEASE_DIR ${CMAKE_BINARY_DIR}/release)
set(KESTRUN_TARBALL_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-powerpc-linux-static)
set(KESTRUN_TARBALL ${KESTRUN_RELEASE_DIR}/${KESTRUN_TARBALL_NAME}.tar.gz)
set(KESTRUN_DEB ${KESTRUN_RELEASE_DIR}/${PROJECT_NAME}_${PROJECT_VERSION}_powerpc.deb)

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "kestrun")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "processor throughput benchmark for 32-bit PowerPC Linux")
# Line breaks are kept: the .deb's long description shows them as they are.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "kestrun runs eleven deterministic workloads (integer and floating-point"
  "arithmetic, a prime sieve, AltiVec or paired singles, compression, encryption,"
  "physics, sorting, memory latency and bandwidth) as hand-written PowerPC"
  "assembly and as portable C++, on all threads and on one, checks every result"
  "by checksum and prints a table of rates. It can post the result to a results"
  "service when asked. The binary is statically linked and runs on G3, G4, e600"
  "and Wii-class machines.")
set(CPACK_PACKAGE_FILE_NAME ${KESTRUN_TARBALL_NAME})
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_OUTPUT_FILE_PREFIX ${KESTRUN_RELEASE_DIR})
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE powerpc)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTRUN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Statically linked: no shared library dependencies to declare.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Debian keeps manual pages gzip-compressed; the tarball keeps the plain page for `man -l`.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/compress_man_pages.cmake)

include(CPack)

add_custom_command(
  OUTPUT ${KESTRUN_TARBALL} ${KESTRUN_TARBALL}.sha256 ${KESTRUN_DEB}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${KESTRUN_RELEASE_DIR}
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  DEPENDS kestrun ${KESTRUN_MAN_PAGE} ${CMAKE_SOURCE_DIR}/README.md
          ${CMAKE_BINARY_DIR}/CPackConfig.cmake ${CMAKE_SOURCE_DIR}/cmake/compress_man_pages.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Packing ${KESTRUN_TARBALL_NAME}.tar.gz and the .deb"
  VERBATIM)
add_custom_target(release ALL DEPENDS ${KESTRUN_TARBALL} ${KESTRUN_DEB})
