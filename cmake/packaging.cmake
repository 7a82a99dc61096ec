# Installation of the deployment kit and the Debian package description.
#
# Include this at the end of the top-level CMakeLists.txt, after the targets and their
# install() rules: CPack takes a snapshot of every install rule that exists when it is
# included. `cmake --build <dir> --target package` then writes tally_<version>_<arch>.deb
# into <dir>.
#
# Configure with -DCMAKE_INSTALL_PREFIX=/usr for a package. The binaries hold no path
# made from the prefix (tally-admin carries the schema in itself); the one thing that
# does is the unit's ExecStartPre and ExecStart, written below from the prefix's bin
# directory, and the package installs under that same prefix so that they hold on the
# target.

# --- systemd unit ----------------------------------------------------------------------

# systemd.pc names its unit directory under its own root prefix; asking pkg-config with
# that prefix replaced by a marker tells whether the directory lies below the prefix, and
# so gives a path relative to ours (lib/systemd/system on this system).
set(TALLY_SYSTEMD_UNIT_DIR "" CACHE STRING
    "Where the systemd unit goes (relative paths are under the install prefix)")
if(NOT TALLY_SYSTEMD_UNIT_DIR)
  set(tally_unit_dir lib/systemd/system)
  if(PKG_CONFIG_EXECUTABLE)
    set(marker /tally-install-prefix)
    execute_process(
      COMMAND ${PKG_CONFIG_EXECUTABLE}
              --define-variable=prefix=${marker}
              --define-variable=root_prefix=${marker}
              --define-variable=rootprefix=${marker}
              --variable=systemdsystemunitdir systemd
      OUTPUT_VARIABLE pc_unit_dir
      OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE pc_result
      ERROR_QUIET)
    if(pc_result EQUAL 0 AND pc_unit_dir MATCHES "^${marker}/(.+)$")
      set(tally_unit_dir ${CMAKE_MATCH_1})
    endif()
  endif()
  set(TALLY_SYSTEMD_UNIT_DIR ${tally_unit_dir} CACHE STRING
      "Where the systemd unit goes (relative paths are under the install prefix)" FORCE)
endif()
message(STATUS "systemd unit directory: ${TALLY_SYSTEMD_UNIT_DIR}")

# The unit in the tree names the packaged binaries (/usr/bin); the installed copy names
# the binaries where this build installs them.
file(READ ${PROJECT_SOURCE_DIR}/deploy/tallyd.service tally_unit)
string(REPLACE "=/usr/bin/" "=${CMAKE_INSTALL_FULL_BINDIR}/" tally_unit "${tally_unit}")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/deploy/tallyd.service CONTENT "${tally_unit}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/deploy/tallyd.service)
install(FILES ${PROJECT_BINARY_DIR}/deploy/tallyd.service
        DESTINATION ${TALLY_SYSTEMD_UNIT_DIR})

# --- documents -------------------------------------------------------------------------

# The README links to docs/*.md and docs/openapi.json by relative path; they keep that
# place beside it, so that the links hold in /usr/share/doc/tally too.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/deploy/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/openapi.json ${PROJECT_SOURCE_DIR}/docs/benchmarks.md
              ${PROJECT_SOURCE_DIR}/docs/reliability.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/nginx.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Manual pages go in compressed, as Debian keeps them.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
foreach(page tallyd.8 tally-admin.8)
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${page})
  set(compressed ${PROJECT_BINARY_DIR}/man/${page}.gz)
  file(ARCHIVE_CREATE OUTPUT ${compressed} PATHS ${source} FORMAT raw COMPRESSION GZip
       COMPRESSION_LEVEL 9)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endforeach()

# --- Debian package --------------------------------------------------------------------

if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "packaging: install prefix is ${CMAKE_INSTALL_PREFIX}; "
                 "a Debian package normally wants -DCMAKE_INSTALL_PREFIX=/usr")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tally)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tally developers")
set(CPACK_PACKAGE_CONTACT "tally developers <tally@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "points-keeping HTTP back end with a SQLite store")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Release builds keep their debug information on purpose: fault reports name the file
# and line of every frame.
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tally developers <tally@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The library's own symbol versions admit 3.12, but the build refuses anything older
# than 3.40 (the SQL and pragmas tally uses); the package says the same. dpkg-shlibdeps'
# weaker entry is added beside it and is implied by this one.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsqlite3-0 (>= 3.40)")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx | httpd")
# CPack puts the summary first and indents these lines for the control file.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tallyd keeps a catalogue of tasks worth points, checks logins by name and
password, and records which user completed which task. It answers JSON over
HTTP/1.1 on 127.0.0.1:8080 and keeps its state in one SQLite file.

The package ships tallyd, the administration tool tally-admin, the database
schema, a systemd unit (tallyd.service, not enabled on installation) and a
sample reverse-proxy configuration.")

# The unit is installed but neither enabled nor started: the operator decides when, after
# creating users. The manager is told to re-read its units so the new one is visible.
set(tally_maint_dir ${PROJECT_BINARY_DIR}/deploy/debian)
file(WRITE ${tally_maint_dir}/postinst [=[#!/bin/sh
set -e
if [ -d /run/systemd/system ]; then
    systemctl --system daemon-reload >/dev/null || true
fi
exit 0
]=])
file(WRITE ${tally_maint_dir}/prerm [=[#!/bin/sh
set -e
if [ -d /run/systemd/system ] && [ "$1" = remove ]; then
    systemctl --system stop tallyd.service >/dev/null 2>&1 || true
fi
exit 0
]=])
file(WRITE ${tally_maint_dir}/postrm [=[#!/bin/sh
set -e
if [ -d /run/systemd/system ]; then
    systemctl --system daemon-reload >/dev/null || true
fi
exit 0
]=])
file(CHMOD ${tally_maint_dir}/postinst ${tally_maint_dir}/prerm ${tally_maint_dir}/postrm
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                      WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${tally_maint_dir}/postinst ${tally_maint_dir}/prerm ${tally_maint_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
