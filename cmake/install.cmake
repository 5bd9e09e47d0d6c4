# Installation in two components: `commands` (the commands of
# IPHELPER_COMMANDS with their manual pages) and `development` (the static
# library, its headers, the CMake package -- find_package(iphelper), target
# iphelper::iphelper -- and the pkg-config file). Linux packs them as the
# Debian packages iphelper and libiphelper-dev; Windows packs both into one
# .zip, a small SDK with the licence and the README.
include(CMakePackageConfigHelpers)

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/iphelper)
set(IPHELPER_MAINTAINER "The iphelper developers <iphelper-devel@lists.iphelper.org>"
    CACHE STRING "The Debian packages' maintainer: name <address>")

install(TARGETS iphelper EXPORT iphelperTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT commands NAMELINK_COMPONENT development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT commands)
# The public headers, include/iphelper/ as it is: they include each other as
# <iphelper/...>, which the include directory itself finds.
install(DIRECTORY include/iphelper DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT iphelperTargets NAMESPACE iphelper:: DESTINATION ${config_dir} COMPONENT development)
configure_package_config_file(cmake/iphelperConfig.cmake.in iphelperConfig.cmake INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(iphelperConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/iphelperConfig.cmake ${PROJECT_BINARY_DIR}/iphelperConfigVersion.cmake
        DESTINATION ${config_dir} COMPONENT development)

if(BUILD_SHARED_LIBS AND NOT WIN32)
  set_target_properties(${IPHELPER_COMMANDS} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()
install(TARGETS ${IPHELPER_COMMANDS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT commands)

if(WIN32)
  # The .zip is unpacked anywhere: the CMake package finds its place itself,
  # and a pkg-config file, which names a fixed prefix, has none to name.
  install(FILES LICENSE README.md DESTINATION . COMPONENT development)
  set(CPACK_PACKAGE_NAME iphelper)
  set(CPACK_PACKAGE_FILE_NAME iphelper-${PROJECT_VERSION}-win64)
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_STRIP_FILES ON)
  include(CPack)
  return()
endif()

# The pkg-config file names the prefix it is installed under, which only the
# install step knows (cmake --install --prefix, or /usr in the packages): the
# template is filled here but for the prefix, and then there.
set(PC_PREFIX @CMAKE_INSTALL_PREFIX@)
configure_file(cmake/iphelper.pc.in iphelper.pc.in @ONLY)
install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/iphelper.pc.in\" \"${PROJECT_BINARY_DIR}/iphelper.pc\" @ONLY)"
        COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/iphelper.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The manual pages, with the project's version and date, compressed as Debian
# keeps them (gzip -n: no time stamp).
foreach(command IN LISTS IPHELPER_COMMANDS)
  set(page ${PROJECT_BINARY_DIR}/man/${command}.1)
  configure_file(man/${command}.1.in ${page} @ONLY)
  add_custom_command(OUTPUT ${page}.gz COMMAND gzip -9n -c ${page} > ${page}.gz DEPENDS ${page} VERBATIM)
  list(APPEND man_pages ${page}.gz)
endforeach()
add_custom_target(iphelper-man ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT commands)

# Debian's copyright file in its machine-readable form, from LICENSE: the
# copyright line, then the licence text (Debian names the MIT licence Expat).
file(STRINGS LICENSE license_lines)
set(copyright "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
string(APPEND copyright "Upstream-Name: iphelper\n\nFiles: *\n")
set(license_text "")
foreach(line IN LISTS license_lines)
  if(line MATCHES "^Copyright \\(c\\) (.*)$")
    string(APPEND copyright "Copyright: ${CMAKE_MATCH_1}\nLicense: Expat\n")
  elseif(line MATCHES "^Permission" OR NOT license_text STREQUAL "")
    if(line STREQUAL "")
      set(line ".")
    endif()
    string(APPEND license_text " ${line}\n")
  endif()
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/debian/copyright "${copyright}${license_text}")

# Debian's changelog: one entry for this version, dated with its date.
set(deb_version ${PROJECT_VERSION}-1)
execute_process(COMMAND date -u -R -d "${IPHELPER_DATE} 12:00" OUTPUT_VARIABLE deb_date
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(WRITE ${PROJECT_BINARY_DIR}/debian/changelog
     "iphelper (${deb_version}) unstable; urgency=medium\n\n  * Release ${PROJECT_VERSION}.\n\n"
     " -- ${IPHELPER_MAINTAINER}  ${deb_date}\n")
set(deb_changelog ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
add_custom_command(OUTPUT ${deb_changelog}
                   COMMAND gzip -9n -c ${PROJECT_BINARY_DIR}/debian/changelog > ${deb_changelog}
                   DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog VERBATIM)
add_custom_target(iphelper-changelog ALL DEPENDS ${deb_changelog})

# Each package carries both in its own documentation folder, and its lintian
# overrides, each with its reason: files of the packages alone, which a plain
# cmake --install leaves out.
set(deb_components commands development)
set(deb_packages iphelper libiphelper-dev)
foreach(component package IN ZIP_LISTS deb_components deb_packages)
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${deb_changelog}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  file(WRITE ${PROJECT_BINARY_DIR}/debian/${package}
       "# The packages are built from the project's own tree, not uploaded to\n"
       "# Debian: there is no intent-to-package bug for the first entry to close.\n"
       "${package}: initial-upload-closes-no-bugs\n")
  install(FILES ${PROJECT_BINARY_DIR}/debian/${package}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component} EXCLUDE_FROM_ALL)
  string(TOUPPER ${component} component)
  set(CPACK_DEBIAN_${component}_PACKAGE_NAME ${package})
endforeach()

# The Debian packages come from the static build: the commands are linked to
# the library and need no package of it, and the library makes no promise of a
# stable binary interface that a shared-library package (libiphelper0) would
# have to keep. A shared build installs with cmake --install.
if(BUILD_SHARED_LIBS)
  message(STATUS "A shared build makes no Debian packages: they come from the static build")
  return()
endif()
set(CPACK_PACKAGE_NAME iphelper)
set(CPACK_PACKAGE_VENDOR "The iphelper developers")
set(CPACK_PACKAGE_CONTACT "${IPHELPER_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL commands development)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The install step runs with CMAKE_INSTALL_PREFIX /usr, so that the
# pkg-config file names /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE iphelper)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMMANDS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_COMMANDS_DESCRIPTION
    "commands listing TCP and UDP endpoints with their owning processes
The command iphelper-list prints the TCP and UDP tables, IPv4 and IPv6, with
the id of the process that owns each endpoint.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "C++ library of TCP and UDP endpoint tables with owning processes
The static library iphelper, its headers, CMake package and pkg-config file
let C++ programs read the TCP and UDP tables, IPv4 and IPv6, with the id of
the process that owns each endpoint.")
# Version 0.1.0 of the package iphelper held the library and its headers.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_BREAKS "iphelper (<< 0.1.0-1)")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_REPLACES "iphelper (<< 0.1.0-1)")
include(CPack)
