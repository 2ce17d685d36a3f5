# Debian packages, made by CPack's DEB generator from the install components
# (scripts/package.sh, or the "package" workflow preset):
#   libtavril1           runtime  libtavril.so.1
#   libtavril-host-sim1  host     libtavril_host.so.1, the simulated host
#   libtavril-dev        dev      headers, .so links, tavril.pc, CMake package, section 3 pages
#   tavril               tools    the tavril command, its section 1 and 5 pages
# Packages meant for a system install come from a build configured with
# CMAKE_INSTALL_PREFIX=/usr, where GNUInstallDirs picks the multiarch libdir
# that the Multi-Arch: same packages need.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavril)
set(CPACK_PACKAGE_VENDOR "The libtavril developers")
set(TAVRIL_PACKAGE_MAINTAINER "libtavril developers <maintainers@tavril.example>" CACHE STRING
  "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${TAVRIL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description below begins with its own synopsis line; an
# empty summary keeps CPack from putting a shared one in front of them.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime host dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
# Run-time dependencies of the shared objects and the command come from
# dpkg-shlibdeps; the libraries announce their own sonames with a shlibs file.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/lib/tavril)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The libraries' packages let dpkg's ldconfig trigger refresh the loader cache.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_HOST_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)

# CMake 3.25's DEB generator knows no Multi-Arch field. It writes each field
# value as given, so the field rides on the line after Section.
function(tavril_deb_section component section multiarch)
  set(CPACK_DEBIAN_${component}_PACKAGE_SECTION "${section}\nMulti-Arch: ${multiarch}" PARENT_SCOPE)
endfunction()

set(tavril_version_dep "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtavril1)
tavril_deb_section(RUNTIME libs same)
# libtavril_host.so.1 is the host's system library: the simulated one here,
# the host's own package on the real host (which provides libtavril-host1).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libtavril-host-sim1 | libtavril-host1")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "access to the host's compiled security policy
libtavril lets programs on a type-enforcing host use the host's compiled
security policy: translate between type names and ids, resolve derived
type names, move the calling process or its children to a type, and look
up and check custom permissions for every message a server receives.

This package contains the shared library.")

set(CPACK_DEBIAN_HOST_PACKAGE_NAME libtavril-host-sim1)
tavril_deb_section(HOST libs same)
set(CPACK_DEBIAN_HOST_PACKAGE_PROVIDES libtavril-host1)
set(CPACK_COMPONENT_HOST_DESCRIPTION
  "simulated type-enforcing host for libtavril
libtavril_host stands in for the host operating system's services on
machines that do not run it, with controls that let the test suites of
servers and launchers put a policy in force, choose the senders of
messages and read back the trace events.

On the type-enforcing host itself the host's own library takes its place.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtavril-dev)
tavril_deb_section(DEV libdevel same)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "libtavril1 (= ${tavril_version_dep}), libtavril-host-sim1 (= ${tavril_version_dep}) | libtavril-host1")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "access to the host's compiled security policy - development files
libtavril lets programs on a type-enforcing host use the host's compiled
security policy.

This package contains the C headers, the header-only C++ interface,
the pkg-config file, the CMake package and the section 3 manual pages.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tavril)
tavril_deb_section(TOOLS admin foreign)
# The command answers check, derive and type through its own static copy of
# the library's code on an in-process host (lib/tavril/engine/): it needs
# neither libtavril1 nor a host library, so it installs on the real host
# beside the host's own library. Its dependencies are what dpkg-shlibdeps finds.
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "compile, inspect and query type-enforcement policies
The tavril command compiles policy sources into the binary policy file
that libtavril reads, verifies, shows and decompiles policy files, and
answers questions about them: whether a sender holds a permission and
why, who holds one, what a type can reach, and what a change does.")

# Every package carries its copyright file and changelog, as Debian requires.
# They are named for the packages, so a plain install (all components at
# once, into /usr/local say) leaves them out; CPack installs each component
# on its own, which takes them in.
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
    ${PROJECT_BINARY_DIR}/changelog.Debian.gz
    DESTINATION ${docdir} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.Debian.gz
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/cmake/debian/changelog > ${PROJECT_BINARY_DIR}/changelog.Debian.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.Debian.gz)

include(CPack)
