# Installation: the library with its header, a CMake package (find_package
# (iphelper), target iphelper::iphelper), a pkg-config file, the command and
# its manual page; and the packages: a .deb on Linux, a .zip of the command
# on Windows.
include(CMakePackageConfigHelpers)

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/iphelper)
set(pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS iphelper EXPORT iphelperTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT command NAMELINK_COMPONENT development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT command)
install(FILES process/iphelper/iphelper.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/iphelper COMPONENT development)
install(FILES platform/error.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/iphelper/platform COMPONENT development)
install(EXPORT iphelperTargets NAMESPACE iphelper:: DESTINATION ${config_dir} COMPONENT development)
configure_package_config_file(cmake/iphelperConfig.cmake.in iphelperConfig.cmake INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(iphelperConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/iphelperConfig.cmake ${PROJECT_BINARY_DIR}/iphelperConfigVersion.cmake
        DESTINATION ${config_dir} COMPONENT development)

# The .pc file finds its prefix from its own place, so the tree can be moved.
file(RELATIVE_PATH PC_PREFIX_FROM_PCDIR /prefix/${pkgconfig_dir} /prefix)
string(REGEX REPLACE "/$" "" PC_PREFIX_FROM_PCDIR "${PC_PREFIX_FROM_PCDIR}")
configure_file(cmake/iphelper.pc.in iphelper.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/iphelper.pc DESTINATION ${pkgconfig_dir} COMPONENT development)

if(BUILD_SHARED_LIBS AND NOT WIN32)
  set_target_properties(iphelper-list PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()
install(TARGETS iphelper-list RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT command)

if(NOT WIN32)
  # Debian keeps manual pages compressed, without a time stamp in the gzip header.
  set(man_page ${PROJECT_BINARY_DIR}/iphelper-list.1.gz)
  add_custom_command(OUTPUT ${man_page}
                     COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/man/iphelper-list.1 > ${man_page}
                     DEPENDS man/iphelper-list.1 VERBATIM)
  add_custom_target(iphelper-man ALL DEPENDS ${man_page})
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT command)
endif()

set(CPACK_PACKAGE_NAME iphelper)
set(CPACK_PACKAGE_VENDOR "iphelper developers")
set(CPACK_PACKAGE_CONTACT "iphelper developers <iphelper@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # The command alone: one component, under the package's own name.
  set(CPACK_COMPONENTS_ALL command)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_COMMAND_FILE_NAME iphelper-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_PACKAGE_DESCRIPTION "The command iphelper-list prints the TCP and UDP tables, IPv4 and IPv6,\nwith the id of the process that owns each endpoint. The library, its header,\nCMake package and pkg-config file let C++ programs read the same tables.")
endif()
include(CPack)
