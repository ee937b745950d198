# The zip a Windows seller downloads, made by `cmake --build build-windows --target package`: both
# programs (one static file each), the README, the licence and the Task Scheduler task file of the
# daily run, all in one folder.
install(TARGETS zelkora-discount zelkora-price-report RUNTIME DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION . RENAME LICENCE.txt)
# Task Scheduler reads a task file in UTF-16, as it writes them: the file is kept in UTF-8 here and
# converted for the zip.
find_program(ZELKORA_ICONV iconv REQUIRED)
set(task_xml ${CMAKE_BINARY_DIR}/packaging/zelkora-discount-task.xml)
add_custom_command(OUTPUT ${task_xml}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND ${ZELKORA_ICONV} -f UTF-8 -t UTF-16 ${CMAKE_SOURCE_DIR}/packaging/windows/zelkora-discount-task.xml > ${task_xml}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/windows/zelkora-discount-task.xml
  VERBATIM)
add_custom_target(zelkora-task-file ALL DEPENDS ${task_xml})
install(FILES ${task_xml} DESTINATION .)

set(CPACK_PACKAGE_NAME zelkora-discount)
set(CPACK_PACKAGE_VENDOR "zelkora-discount maintainers")
set(CPACK_GENERATOR ZIP)
set(CPACK_SYSTEM_NAME windows-x64)
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)  # zelkora-discount-<version>-windows-x64/
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
include(CPack)
