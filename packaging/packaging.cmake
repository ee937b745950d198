# What `cmake --install` puts in place, and the Debian package that `cpack -G DEB` makes of it:
# the programs a seller runs, the manual page and the README. Tests, the demo marketplace and the
# benchmarks stay in the build folder.
include(GNUInstallDirs)

set(ZELKORA_PROGRAMS zelkora-discount)
if(TARGET zelkora-price-report)
  list(APPEND ZELKORA_PROGRAMS zelkora-price-report)
endif()
install(TARGETS ${ZELKORA_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# A manual page for each program that has one.
foreach(program IN LISTS ZELKORA_PROGRAMS)
  if(EXISTS ${CMAKE_SOURCE_DIR}/doc/${program}.1.in)
    configure_file(${CMAKE_SOURCE_DIR}/doc/${program}.1.in ${CMAKE_BINARY_DIR}/${program}.1 @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/${program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The daily run: systemd user units under lib/systemd/user, and a launchd agent for macOS beside
# the README, made at install time (packaging/install_units.cmake) so that their program paths
# follow the prefix of the install.
if(TARGET zelkora-price-report)
  set(with_report ON)
else()
  set(with_report OFF)
endif()
install(CODE "
  set(ZELKORA_PACKAGING_DIR [[${CMAKE_SOURCE_DIR}/packaging]])
  set(ZELKORA_UNITS_OUT [[${CMAKE_BINARY_DIR}/packaging/units]])
  set(ZELKORA_BINDIR_REL [[${CMAKE_INSTALL_BINDIR}]])
  set(ZELKORA_DOCDIR_REL [[${CMAKE_INSTALL_DOCDIR}]])
  set(ZELKORA_WITH_REPORT ${with_report})
")
install(SCRIPT ${CMAKE_SOURCE_DIR}/packaging/install_units.cmake)

set(ZELKORA_MAINTAINER "zelkora-discount maintainers <maintainers@users.noreply.c-seed-a6568ffa.example>"
    CACHE STRING "Maintainer of the Debian package: name <address>")

set(CPACK_PACKAGE_NAME zelkora-discount)
set(CPACK_PACKAGE_VENDOR "zelkora-discount maintainers")
set(CPACK_PACKAGE_CONTACT "${ZELKORA_MAINTAINER}")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # zelkora-discount_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZELKORA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "chromium | google-chrome-stable")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "lowers the prices of a Zelkora seller's listings in Chrome\n"
    "zelkora-discount is a command-line tool for sellers on Zelkora, a Japanese\n"
    "second-hand marketplace. Run once, for instance daily, it lowers the asking\n"
    "price of every item the seller has listed by 100 yen, never below 3000 yen\n"
    "(both can be set), and writes price log files of the prices before and after.\n"
    ".\n"
    "It never talks to the marketplace's servers itself: it drives the seller's\n"
    "own Google Chrome or Chromium over the DevTools protocol on a local port and\n"
    "fills in each item's edit page as a person would. A browser in which the\n"
    "seller is signed in is needed.")
if(TARGET zelkora-price-report)
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "\n.\n"
         "zelkora-price-report turns the price log files into a report of each item's\n"
         "price over time.")
endif()

# Debian's own requirements, met in the package only: the manual page gzipped, a copyright file
# and a gzipped changelog beside the README.
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog
               @ONLY)
set(CPACK_ZELKORA_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog)
set(CPACK_ZELKORA_COPYRIGHT ${CMAKE_SOURCE_DIR}/packaging/copyright)
set(CPACK_ZELKORA_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_ZELKORA_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/debian_files.cmake)

include(CPack)
