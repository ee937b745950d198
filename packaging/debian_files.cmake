# Run by CPack on the installed files before it packs them (CPACK_PRE_BUILD_SCRIPTS). For the
# Debian package: manual pages gzipped, a copyright file and a gzipped changelog beside the README.
# `cmake --install` and other package kinds keep the plain files.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(docdir "${root}/${CPACK_ZELKORA_DOCDIR}")
if(NOT IS_DIRECTORY "${docdir}")
  message(FATAL_ERROR "no documentation folder at ${docdir}")
endif()

# -9n: best compression, and no file name or time stamp inside, so that the same input always
# gives the same bytes.
function(gzip_in_place file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed: ${rc}")
  endif()
endfunction()

file(GLOB manpages "${root}/${CPACK_ZELKORA_MANDIR}/man*/*")
foreach(page IN LISTS manpages)
  if(NOT page MATCHES "\\.gz$")
    gzip_in_place("${page}")
  endif()
endforeach()

set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(COPY "${CPACK_ZELKORA_COPYRIGHT}" DESTINATION "${docdir}" FILE_PERMISSIONS ${readable})
file(COPY "${CPACK_ZELKORA_CHANGELOG}" DESTINATION "${docdir}" FILE_PERMISSIONS ${readable})
gzip_in_place("${docdir}/changelog")
