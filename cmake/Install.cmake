# `cmake --install BUILD [--prefix P]`: the agent, the enrolment tool, the sign-in client and the status tool in
# P/bin, the systemd unit in P/lib/systemd/system, README and INSTALL in P/share/doc/orbix-agent.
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

install(TARGETS orbix-agent orbix-enroll orbix-credclient orbix-status RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/orbix-agent.service DESTINATION ${ORBIX_SYSTEMD_UNIT_DIR})
install(FILES README.md packaging/INSTALL.md DESTINATION ${ORBIX_DOC_DIR})
