# Install rules (`cmake --install`): every deliverable where the desktop program's binding and
# the daemon's checks look for it.
#
#   <prefix>/bin/zelvor_dodozeda/zelvor_dodozeda            the desktop program
#   <prefix>/bin/zelvor_dodozeda/libs/linux/libzelvord.so   the library the binding opens
#   ${ZELVOR_DAEMON_DIR}/zelvord                             the service program
#   ${ZELVOR_DAEMON_DIR}/zelvor-tunnel, zelvor-proxy         the companions
#   <prefix>/lib/systemd/system/zelvor-daemon.service        the service unit
#   <prefix>/lib/sysusers.d/zelvor.conf                       the group "zelvor"
#
# The daemon finds its companions, "zelvord.conf", its logs and its TLS material in its working
# directory, so the service runs in ${ZELVOR_DAEMON_DIR}; the library's client side looks for
# the TLS material in its "tls" folder (the library is told the path). Members of the group
# "zelvor" may command the daemon: the unit names the group, whose entry the install brings, and
# makes it (systemd-sysusers) before each start. It starts the tunnel companion only
# when that program and every folder above it are owned by root and writable by root only:
# programs are installed 0755 and folders 0755 (install as root for root ownership).
# The binding opens the library by the absolute path "/usr/bin/zelvor_dodozeda/libs/linux/
# libzelvord.so" unless the desktop program's setting "daemon/libraryPath" says otherwise;
# with the default prefix /usr the installed library is that file.
# The binding's library path is absolute under /usr, so that is the default prefix.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Install prefix" FORCE)
endif()
set(ZELVOR_DAEMON_DIR "/var/lib/zelvord" CACHE PATH
    "The daemon's working directory: its service program, companions and state")
include(GNUInstallDirs)

target_compile_definitions(zelvor_daemon PRIVATE ZELVOR_DAEMON_DIR="${ZELVOR_DAEMON_DIR}")

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(zelvor_program_permissions
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(zelvor_desktop_dir "${CMAKE_INSTALL_BINDIR}/zelvor_dodozeda")
set(zelvor_library_dir "${zelvor_desktop_dir}/libs/linux")

install(TARGETS zelvord
    LIBRARY DESTINATION "${zelvor_library_dir}" PERMISSIONS ${zelvor_program_permissions})

# The service program loads the library from where it is installed.
set_target_properties(zelvord_program PROPERTIES
    INSTALL_RPATH "${CMAKE_INSTALL_PREFIX}/${zelvor_library_dir}")
install(TARGETS zelvord_program zelvor-tunnel zelvor-proxy
    RUNTIME DESTINATION "${ZELVOR_DAEMON_DIR}" PERMISSIONS ${zelvor_program_permissions})
# The rewrite of the build tree's run path leaves the padding of empty entries behind, and an
# empty entry means the current directory: the root daemon would load a library found in its
# working directory. The run path is set anew to exactly the library folder.
install(CODE "file(RPATH_SET FILE \"\$ENV{DESTDIR}${ZELVOR_DAEMON_DIR}/zelvord\"
    NEW_RPATH \"${CMAKE_INSTALL_PREFIX}/${zelvor_library_dir}\")")

if(TARGET zelvor_dodozeda)
    install(TARGETS zelvor_dodozeda
        RUNTIME DESTINATION "${zelvor_desktop_dir}" PERMISSIONS ${zelvor_program_permissions})
endif()

# The unit makes its group with systemd-sysusers from the installed entry before each start.
set(ZELVOR_SYSUSERS "/usr/bin/systemd-sysusers" CACHE FILEPATH
    "The systemd-sysusers program the service unit runs before the daemon")
set(ZELVOR_SYSUSERS_FILE "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d/zelvor.conf")
configure_file(${CMAKE_SOURCE_DIR}/tools/zelvord/zelvor-daemon.service.in
    ${CMAKE_BINARY_DIR}/zelvor-daemon.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zelvor-daemon.service
    DESTINATION "lib/systemd/system"
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${CMAKE_SOURCE_DIR}/tools/zelvord/zelvor-sysusers.conf
    DESTINATION "lib/sysusers.d" RENAME zelvor.conf
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The layout and modes, checked in a DESTDIR.
add_test(NAME tools.install_layout
    COMMAND ${CMAKE_SOURCE_DIR}/tools/tests/install_layout_test.sh ${CMAKE_BINARY_DIR}
        "${CMAKE_INSTALL_PREFIX}" "${ZELVOR_DAEMON_DIR}" "$<TARGET_EXISTS:zelvor_dodozeda>")
set_tests_properties(tools.install_layout PROPERTIES LABELS tools TIMEOUT 120)
