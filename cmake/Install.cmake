# Where an installed tree keeps what (docs/install.md has the whole list).
#
# GNUInstallDirs paths, plus one private directory for what only the agent
# loads or runs: the agent's program and, beside it, the TLS module (the
# agent looks for libcpe_tls.so next to its own program); the store library,
# the simulated router and the generic pool (plug-ins, not public
# libraries); the helper that prepares an agent's root for the service.
# bin/cpe_agent is a link to the program there.
#
# Installed programs and plug-ins find libvexta.so through a RUNPATH relative
# to their own place ($ORIGIN), so a tree installed under any prefix, or
# unpacked anywhere, runs where it lies.

set(CPE_PACKAGE_NAME cpe-agent)
set(CPE_INSTALL_PKGLIBDIR "${CMAKE_INSTALL_LIBDIR}/${CPE_PACKAGE_NAME}")
# The package's documentation directory carries the package's name (GNUInstallDirs
# would take the project's, cpe_agent), unless one was given.
if("$CACHE{CMAKE_INSTALL_DOCDIR}" STREQUAL "")
  set(CMAKE_INSTALL_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPE_PACKAGE_NAME}")
endif()

# The RUNPATH that leads from directory `from` of the installed tree to the
# private directory.
function(cpe_runpath_to_private from out)
  if(IS_ABSOLUTE "${CPE_INSTALL_PKGLIBDIR}")
    set(${out} "${CPE_INSTALL_PKGLIBDIR}" PARENT_SCOPE)
    return()
  endif()
  if(IS_ABSOLUTE "${from}")
    set(${out} "${CMAKE_INSTALL_PREFIX}/${CPE_INSTALL_PKGLIBDIR}" PARENT_SCOPE)
    return()
  endif()
  file(RELATIVE_PATH rel "/${from}" "/${CPE_INSTALL_PKGLIBDIR}")
  if(rel STREQUAL "")
    set(${out} "$ORIGIN" PARENT_SCOPE)
  else()
    set(${out} "$ORIGIN/${rel}" PARENT_SCOPE)
  endif()
endfunction()

# cpe_install(TARGET PROGRAM|PRIVATE [VEXTA])
#   PROGRAM: a program in bin/; PRIVATE: into the private directory.
#   VEXTA: it links libvexta.so, found through its RUNPATH.
function(cpe_install target where)
  cmake_parse_arguments(I "VEXTA" "" "" ${ARGN})
  if(where STREQUAL "PROGRAM")
    set(dir "${CMAKE_INSTALL_BINDIR}")
  elseif(where STREQUAL "PRIVATE")
    set(dir "${CPE_INSTALL_PKGLIBDIR}")
  else()
    message(FATAL_ERROR "cpe_install(${target} ${where}): PROGRAM or PRIVATE")
  endif()
  if(I_VEXTA)
    cpe_runpath_to_private("${dir}" runpath)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${runpath}")
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION "${dir}" LIBRARY DESTINATION "${dir}" NAMELINK_SKIP)
  # packaging/ makes one target of them all (what scripts/package.sh builds).
  set_property(GLOBAL APPEND PROPERTY CPE_INSTALLED_TARGETS ${target})
endfunction()
