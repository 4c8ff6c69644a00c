# Runs at install time (install(CODE) in packaging/CMakeLists.txt sets the
# CPE_* variables first): the files whose place or text depends on the
# prefix given then (`cmake --install build --prefix /usr`), not the one the
# build was configured with.
#
# Like GNUInstallDirs, the prefix /usr takes its configuration from /etc
# (and /opt/X from /etc/opt/X); the units go where systemd reads a
# distribution's units for /usr (Debian 12: /lib/systemd/system), else to
# PREFIX/lib/systemd/system, which systemd also reads for /usr/local.
#
# file(INSTALL) puts DESTDIR in front of every destination, absolute ones too.

set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")

macro(cpe_full out rel)
  if(IS_ABSOLUTE "${rel}")
    set(${out} "${rel}")
  else()
    set(${out} "${prefix}/${rel}")
  endif()
endmacro()

if(IS_ABSOLUTE "${CPE_SYSCONFDIR}")
  set(sysconf "${CPE_SYSCONFDIR}")
elseif(prefix STREQUAL "/usr" AND CPE_SYSCONFDIR STREQUAL "etc")
  set(sysconf "/etc")
elseif(prefix MATCHES "^/opt/" AND CPE_SYSCONFDIR STREQUAL "etc")
  set(sysconf "/etc${prefix}")
else()
  set(sysconf "${prefix}/${CPE_SYSCONFDIR}")
endif()

if(CPE_UNIT_DIR)
  cpe_full(unitdir "${CPE_UNIT_DIR}")
elseif(prefix STREQUAL "/usr")
  set(unitdir "${CPE_USR_UNIT_DIR}")
else()
  set(unitdir "${prefix}/lib/systemd/system")
endif()

cpe_full(CPE_BIN "${CPE_BINDIR}")
cpe_full(CPE_PKGLIB "${CPE_PKGLIBDIR}")
cpe_full(CPE_DOC "${CPE_DOCDIR}")
set(CPE_SYSCONF "${sysconf}")

# Files made here are written below the build tree first, one folder per
# destination, so that installs of other prefixes running at the same time
# never share one.
string(MD5 tag "$ENV{DESTDIR}|${prefix}")
set(work "${CPE_BINARY_DIR}/configured/${tag}")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

function(cpe_configure in out)
  file(READ "${in}" text)
  string(CONFIGURE "${text}" text @ONLY)
  file(WRITE "${out}" "${text}")
endfunction()

# The two units: one agent on the root "default", and one per instance.
set(unit_in "${CPE_SOURCE_DIR}/packaging/cpe-agent.service.in")
set(CPE_INSTANCE "default")
set(CPE_UNIT_DESCRIPTION "TR-069 (CWMP) agent")
set(CPE_UNIT_COMMENT "# One agent on the root %S/cpe-agent/default (/var/lib/cpe-agent/default).\n# cpe-agent@default.service would use the same root: the two exclude each other.\n")
set(CPE_UNIT_CONFLICTS "Conflicts=cpe-agent@default.service\n")
set(CPE_UNIT_ENV "")
set(CPE_UNIT_ENV_FILE "")
cpe_configure("${unit_in}" "${work}/cpe-agent.service")

set(CPE_INSTANCE "%i")
set(CPE_UNIT_DESCRIPTION "TR-069 (CWMP) agent %i")
set(CPE_UNIT_COMMENT "# One agent per instance NAME (cpe-agent@NAME.service), each on its own root\n# %S/cpe-agent/NAME (/var/lib/cpe-agent/NAME) with its own settings in\n# ${sysconf}/default/cpe-agent@NAME.\n")
set(CPE_UNIT_CONFLICTS "")
# Several agents: each local listener on a free port of its own.
set(CPE_UNIT_ENV "Environment=CPE_CLI_PORT=0\n")
set(CPE_UNIT_ENV_FILE "EnvironmentFile=-${sysconf}/default/cpe-agent@%i\n")
cpe_configure("${unit_in}" "${work}/cpe-agent@.service")

cpe_configure("${CPE_SOURCE_DIR}/packaging/cpe-agent.default.in" "${work}/cpe-agent")

file(INSTALL DESTINATION "${unitdir}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${work}/cpe-agent.service" "${work}/cpe-agent@.service")
file(INSTALL DESTINATION "${sysconf}/default" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${work}/cpe-agent")
file(INSTALL DESTINATION "${sysconf}/cpe-agent" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${CPE_SOURCE_DIR}/conf/param.xml" "${CPE_SOURCE_DIR}/conf/param_tr181.xml")

# bin/cpe_agent: a relative link to the program in the private directory,
# which finds the TLS module beside itself.
file(RELATIVE_PATH target "${CPE_BIN}" "${CPE_PKGLIB}/cpe_agent")
set(link "$ENV{DESTDIR}${CPE_BIN}/cpe_agent")
message(STATUS "Installing: ${link} -> ${target}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${CPE_BIN}")
file(CREATE_LINK "${target}" "${link}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")
