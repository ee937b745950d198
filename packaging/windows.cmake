# The zip a Windows seller downloads, made by `cmake --build build-windows --target package`: both
# programs (one static file each), the README, the licence and the Task Scheduler task file of the
# daily run, all in one folder.
install(TARGETS zelkora-discount zelkora-price-report RUNTIME DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION . RENAME LICENCE.txt)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/windows/zelkora-discount-task.xml DESTINATION .)

set(CPACK_PACKAGE_NAME zelkora-discount)
set(CPACK_PACKAGE_VENDOR "zelkora-discount maintainers")
set(CPACK_GENERATOR ZIP)
set(CPACK_SYSTEM_NAME windows-x64)
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)  # zelkora-discount-<version>-windows-x64/
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
include(CPack)
