# Run by `cmake --install` and by CPack: makes the systemd user units and the launchd agent with
# the program paths of this install's prefix, and installs them. Set by packaging.cmake before it:
# ZELKORA_PACKAGING_DIR, ZELKORA_UNITS_OUT, ZELKORA_BINDIR_REL, ZELKORA_DOCDIR_REL and
# ZELKORA_WITH_REPORT.
if(IS_ABSOLUTE "${ZELKORA_BINDIR_REL}")
  set(ZELKORA_BINDIR "${ZELKORA_BINDIR_REL}")
else()
  set(ZELKORA_BINDIR "${CMAKE_INSTALL_PREFIX}/${ZELKORA_BINDIR_REL}")
endif()
if(ZELKORA_WITH_REPORT)
  set(ZELKORA_REPORT_LINE "ExecStopPost=-${ZELKORA_BINDIR}/zelkora-price-report")
  set(ZELKORA_PLIST_REPORT "${ZELKORA_BINDIR}/zelkora-price-report >/dev/null; ")
else()
  set(ZELKORA_REPORT_LINE "# (this build has no price history report)")
  set(ZELKORA_PLIST_REPORT "")
endif()

set(out "${ZELKORA_UNITS_OUT}")
configure_file("${ZELKORA_PACKAGING_DIR}/systemd/zelkora-discount.service.in"
               "${out}/zelkora-discount.service" @ONLY)
configure_file("${ZELKORA_PACKAGING_DIR}/systemd/zelkora-discount.timer"
               "${out}/zelkora-discount.timer" COPYONLY)
configure_file("${ZELKORA_PACKAGING_DIR}/macos/zelkora-discount.plist.in"
               "${out}/zelkora-discount.plist" @ONLY)

set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE
     PERMISSIONS ${readable}
     FILES "${out}/zelkora-discount.service" "${out}/zelkora-discount.timer")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${ZELKORA_DOCDIR_REL}" TYPE FILE
     PERMISSIONS ${readable} FILES "${out}/zelkora-discount.plist")
