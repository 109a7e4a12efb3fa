# `cmake --install BUILD [--prefix P]`: the agent, the enrolment tool, the sign-in client and the status tool in
# P/bin, the systemd unit in P/lib/systemd/system, the PAM module in P/lib/<multiarch>/security with
# its pam-auth-update profile in P/share/pam-configs, README and INSTALL in P/share/doc/orbix-agent.
# scripts/package.sh builds the Debian package from exactly this tree (prefix /usr).
# The Windows programs are installed by the Windows Installer package (scripts/package-windows.sh).
if(WIN32)
  return()
endif()
include(GNUInstallDirs)

# What scripts/package.sh names the package after.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/agent-version CONTENT "${ORBIX_AGENT_VERSION}\n")

set(ORBIX_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed, relative to the prefix")
set(ORBIX_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/orbix-agent" CACHE STRING
    "Where README and INSTALL are installed, relative to the prefix")

# The multiarch folder PAM loads modules from, as dpkg names it (x86_64-linux-gnu).
execute_process(COMMAND dpkg-architecture -qDEB_HOST_MULTIARCH OUTPUT_VARIABLE orbix_multiarch
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT orbix_multiarch)
  set(orbix_multiarch ${CMAKE_LIBRARY_ARCHITECTURE})
endif()
set(ORBIX_PAM_MODULE_DIR "lib/${orbix_multiarch}/security" CACHE STRING
    "Where the PAM module is installed, relative to the prefix")

install(TARGETS orbix-agent orbix-enroll orbix-credclient orbix-status RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS pam_orbix LIBRARY DESTINATION ${ORBIX_PAM_MODULE_DIR} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES packaging/deb/pam-config DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/pam-configs RENAME orbix)
install(FILES packaging/orbix-agent.service DESTINATION ${ORBIX_SYSTEMD_UNIT_DIR})
install(FILES README.md packaging/INSTALL.md DESTINATION ${ORBIX_DOC_DIR})
