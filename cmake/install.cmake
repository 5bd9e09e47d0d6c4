# Installation in two components: `commands` (the commands of
# IPHELPER_COMMANDS with their manual pages) and `development` (the static
# library, its headers, the CMake package -- find_package(iphelper), target
# iphelper::iphelper -- and the pkg-config file). Linux packs them as the
# Debian packages iphelper and libiphelper-dev; Windows packs both into one
# .zip, a small SDK with the licence, the README and its documents.
include(CMakePackageConfigHelpers)

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/iphelper)

# The third-party code that the commands carry, each with its notice in
# notices/: NAME|NOTICE|DEP-5 FILES|DEP-5 LICENSE|COPYRIGHT|WHERE. CLI11 and
# nlohmann-json are compiled into iphelper-stat, Boost (Beast, Asio) into its
# server (on Linux the module iphelper-stat-server.so, which takes OpenSSL,
# zlib, yaml-cpp and libcrypt from their packages; on Windows the command,
# with zlib); the GCC runtime (libstdc++, libgcc) is linked into iphelper-list
# on Linux and into every Windows program, which carry mingw-w64's runtime and
# winpthreads as well.
set(notice_cli11 "CLI11|CLI11.txt|CLI/*|BSD-3-clause|2017-2021, University of Cincinnati, developed by Henry Schreiner under NSF AWARD 1414736 and by the respective contributors|CLI11's headers (Debian: libcli11-dev), compiled into /usr/bin/iphelper-stat")
set(notice_json "nlohmann-json|nlohmann-json.txt|nlohmann/*|Expat|2013-2022 Niels Lohmann <https://nlohmann.me>|JSON for Modern C++'s headers (Debian: nlohmann-json3-dev), compiled into /usr/bin/iphelper-stat")
set(notice_boost "Boost|boost.txt|boost/*|BSL-1.0|2003-2020 the Boost authors, Vinnie Falco, Christopher M. Kohlhoff and others|Boost.Beast's and Boost.Asio's headers (Debian: libboost-dev), compiled into iphelper-stat's server, /usr/${CMAKE_INSTALL_LIBDIR}/iphelper/iphelper-stat-server.so")
set(notice_gcc "GCC runtime|gcc-runtime.txt|libstdc++/* libgcc/*|GPL-3+ with GCC-exception|1986-2022 Free Software Foundation, Inc.|The GCC runtime libraries (Debian: libstdc++-12-dev, libgcc-12-dev), linked statically into /usr/bin/iphelper-list")
# The project's own BPF programs, dual-licensed for the kernel that loads
# them, compiled into the library and so into both packages.
set(notice_iterators "kernel iterators|kernel-iterators.txt|platform/linux/bpf/iterators.bpf.c platform/linux/bpf/iterator_records.h platform/linux/bpf/kernel_types.bpf.h|Expat or GPL-2|2026 The iphelper developers|The kernel iterators' programs, compiled into the BPF object that the Linux library carries (in /usr/bin/iphelper-list, /usr/bin/iphelper-stat and libiphelper.a)")
set(notice_libbpf "libbpf|libbpf.txt|iterators.lskel.h|BSD-2-clause or LGPL-2.1|2021 Facebook|The kernel iterators' light skeleton, made at build time by bpftool gen skeleton -L (libbpf's loader generator) and compiled into the Linux library (in /usr/bin/iphelper-list, /usr/bin/iphelper-stat and libiphelper.a)")
if(WIN32)
  set(IPHELPER_NOTICES CLI11.txt nlohmann-json.txt boost.txt zlib.txt gcc-runtime.txt GPL-3.txt winpthreads.txt
                       mingw-w64-runtime.txt)
else()
  set(deb_notices_commands notice_cli11 notice_json notice_boost)
  if(NOT BUILD_SHARED_LIBS)
    list(APPEND deb_notices_commands notice_gcc)
  endif()
  set(deb_notices_development "")
  if(IPHELPER_HAVE_ITERATORS)
    list(APPEND deb_notices_commands notice_iterators notice_libbpf)
    list(APPEND deb_notices_development notice_iterators notice_libbpf)
  endif()
endif()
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
# The compiler that the library links with, for the CMake package's message to
# an MSVC project that finds it.
if(WIN32)
  set(IPHELPER_CXX_TOOLCHAIN "mingw-w64's g++ with posix threads")
  set(IPHELPER_CXX_COMPILER "x86_64-w64-mingw32-g++-posix on Debian, package g++-mingw-w64-x86-64")
else()
  set(IPHELPER_CXX_TOOLCHAIN "g++")
  set(IPHELPER_CXX_COMPILER "g++")
endif()
configure_package_config_file(cmake/iphelperConfig.cmake.in iphelperConfig.cmake INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(iphelperConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/iphelperConfig.cmake ${PROJECT_BINARY_DIR}/iphelperConfigVersion.cmake
        DESTINATION ${config_dir} COMPONENT development)

if(BUILD_SHARED_LIBS AND NOT WIN32)
  set_target_properties(${IPHELPER_COMMANDS} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()
install(TARGETS ${IPHELPER_COMMANDS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT commands)
# iphelper-stat's server, which it loads from ../LIBDIR/iphelper for --listen.
if(TARGET iphelper-stat-server)
  install(TARGETS iphelper-stat-server LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/iphelper COMPONENT commands)
endif()

# The packages hold every command: a build that left one out makes none.
if(IPHELPER_COMMANDS_LEFT_OUT OR NOT IPHELPER_BUILD_COMMANDS)
  message(STATUS "No packages: they hold every command, and this build leaves some out")
  set(IPHELPER_PACKAGES OFF)
else()
  set(IPHELPER_PACKAGES ON)
endif()

# The packages' time stamps (the files' modification times in the archives)
# are SOURCE_DATE_EPOCH's when it is set, or else the time of the commit that
# is packed, read when cpack runs: two packs of one commit are the same bytes.
file(WRITE ${PROJECT_BINARY_DIR}/CPackSourceDate.cmake
     "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n"
     "  execute_process(COMMAND git -C \"${PROJECT_SOURCE_DIR}\" log -1 --format=%ct\n"
     "                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)\n"
     "  if(failed OR epoch STREQUAL \"\")\n"
     "    execute_process(COMMAND date -u -d \"${IPHELPER_DATE} 12:00\" +%s OUTPUT_VARIABLE epoch\n"
     "                    OUTPUT_STRIP_TRAILING_WHITESPACE)\n"
     "  endif()\n"
     "  set(ENV{SOURCE_DATE_EPOCH} \"\${epoch}\")\n"
     "endif()\n")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackSourceDate.cmake)

if(WIN32)
  # The .zip is unpacked anywhere: the CMake package finds its place itself,
  # and a pkg-config file, which names a fixed prefix, has none to name.
  install(FILES LICENSE README.md DESTINATION . COMPONENT development)
  # The documents that the README leads to, at the same place beside it.
  install(DIRECTORY docs/ DESTINATION docs COMPONENT development FILES_MATCHING PATTERN "*.md")
  list(TRANSFORM IPHELPER_NOTICES PREPEND ${PROJECT_SOURCE_DIR}/notices/)
  install(FILES ${IPHELPER_NOTICES} DESTINATION notices COMPONENT development)
  set(CPACK_PACKAGE_NAME iphelper)
  set(CPACK_PACKAGE_FILE_NAME iphelper-${PROJECT_VERSION}-win64)
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_STRIP_FILES ON)
  if(IPHELPER_PACKAGES)
    include(CPack)
  endif()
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
# iphelper-stat's systemd units: the exporter (--listen) and the textfile
# with its timer, in Debian's place for units; none is enabled by the package.
if("iphelper-stat" IN_LIST IPHELPER_COMMANDS)
  install(FILES systemd/iphelper-stat.service systemd/iphelper-stat-textfile.service
                systemd/iphelper-stat-textfile.timer
          DESTINATION lib/systemd/system COMPONENT commands)
  # Alert rules for a fleet of them, for Prometheus' rule_files.
  install(FILES prometheus/iphelper.rules.yml DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/iphelper/examples
          COMPONENT commands)
endif()
# iphelper-stat's bash completion, where bash-completion loads it on demand.
if("iphelper-stat" IN_LIST IPHELPER_COMMANDS)
  install(FILES completion/iphelper-stat
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT commands)
endif()

# Debian's copyright file of each package in its machine-readable form: the
# project's licence from LICENSE (Debian names the MIT licence Expat), then a
# Files stanza for each third-party component that the package carries, then
# each licence's text once.

# deb_license_text(FILE FROM VAR): the text of FILE from the first FROM on
# (a notice's licence without its heading and copyright lines), as the
# indented text of a DEP-5 licence, an empty line written ".".
function(deb_license_text file from var)
  file(READ ${file} text)
  string(FIND "${text}" "${from}" start)
  if(start LESS 0)
    message(FATAL_ERROR "${file} holds no \"${from}\"")
  endif()
  string(SUBSTRING "${text}" ${start} -1 text)
  string(STRIP "${text}" text)
  string(REPLACE "\n" "\n " text " ${text}")
  string(REPLACE "\n \n" "\n .\n" text "${text}")
  string(REPLACE "\n \n" "\n .\n" text "${text}")
  set(${var} "${text}\n" PARENT_SCOPE)
endfunction()

file(STRINGS LICENSE license_lines REGEX "^Copyright \\(c\\) ")
string(REGEX REPLACE "^Copyright \\(c\\) " "" project_copyright "${license_lines}")
deb_license_text(${PROJECT_SOURCE_DIR}/LICENSE "Permission" expat_text)
deb_license_text(${PROJECT_SOURCE_DIR}/notices/CLI11.txt "Redistribution" bsd3_text)
deb_license_text(${PROJECT_SOURCE_DIR}/notices/boost.txt "Permission" bsl_text)
deb_license_text(${PROJECT_SOURCE_DIR}/notices/gcc-runtime.txt "GCC RUNTIME LIBRARY EXCEPTION" gcc_exception_text)
set(license_Expat "${expat_text}")
set(license_GPL-2 " On Debian systems the complete text of the GNU General Public License version 2\n can be found in /usr/share/common-licenses/GPL-2.\n")
set(license_LGPL-2.1 " On Debian systems the complete text of the GNU Lesser General Public License\n version 2.1 can be found in /usr/share/common-licenses/LGPL-2.1.\n")
deb_license_text(${PROJECT_SOURCE_DIR}/notices/libbpf.txt "Redistribution" bsd2_text)
set(license_BSD-2-clause "${bsd2_text}")
set(license_BSD-3-clause "${bsd3_text}")
set(license_BSL-1.0 "${bsl_text}")
string(CONCAT license_GPL-3+_with_GCC-exception
    " The GCC runtime libraries are free software under the GNU General Public\n"
    " License, version 3 or later, with the GCC Runtime Library Exception,\n"
    " version 3.1. On Debian systems the complete text of the GNU General Public\n"
    " License version 3 is in /usr/share/common-licenses/GPL-3.\n .\n${gcc_exception_text}")
foreach(component IN ITEMS commands development)
  set(copyright "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
  string(APPEND copyright "Upstream-Name: iphelper\n\nFiles: *\nCopyright: ${project_copyright}\nLicense: Expat\n")
  set(licenses Expat)
  foreach(notice IN LISTS deb_notices_${component})
    string(REPLACE "|" ";" fields "${${notice}}")
    list(GET fields 2 files)
    list(GET fields 3 license)
    list(GET fields 4 holders)
    list(GET fields 5 comment)
    string(APPEND copyright "\nFiles: ${files}\nCopyright: ${holders}\nLicense: ${license}\nComment: ${comment}.\n")
    # A choice of licences ("Expat or GPL-2") has a paragraph for each.
    string(REPLACE " or " ";" choices "${license}")
    list(APPEND licenses ${choices})
  endforeach()
  list(REMOVE_DUPLICATES licenses)
  foreach(license IN LISTS licenses)
    string(REPLACE " " "_" name "${license}")
    string(APPEND copyright "\nLicense: ${license}\n${license_${name}}")
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/debian/${component}/copyright "${copyright}")
endforeach()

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
  install(FILES ${PROJECT_BINARY_DIR}/debian/${component}/copyright ${deb_changelog}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  file(WRITE ${PROJECT_BINARY_DIR}/debian/${package}
       "# The packages are built from the project's own tree, not uploaded to\n"
       "# Debian: there is no intent-to-package bug for the first entry to close.\n"
       "${package}: initial-upload-closes-no-bugs\n")
  if(component STREQUAL "commands")
    file(APPEND ${PROJECT_BINARY_DIR}/debian/${package}
         "# The listing is compiled with _FORTIFY_SOURCE=2, and the compiler proves\n"
         "# each of its own calls to a checked function in bounds, so that none\n"
         "# needs the checked variant; the unchecked sprintf is the C++ runtime's,\n"
         "# which the listing links statically.\n"
         "${package}: hardening-no-fortify-functions [usr/bin/iphelper-list]\n"
         "# \"IPHelper not initialzed or broken\" is the library's error text as the\n"
         "# system it follows writes it, which callers compare.\n"
         "${package}: spelling-error-in-binary initialzed initialized *\n"
         "# iphelper-stat's server module is compiled with _FORTIFY_SOURCE=2 as\n"
         "# well; its calls of read and strncpy are Boost.Asio's, into buffers\n"
         "# whose size the compiler cannot know, which no checked variant takes.\n"
         "${package}: hardening-no-fortify-functions [usr/${CMAKE_INSTALL_LIBDIR}/iphelper/iphelper-stat-server.so]\n"
         "# The units run the exporter and its textfile under systemd; elsewhere\n"
         "# iphelper-stat --listen runs under the init's own supervisor.\n"
         "${package}: package-supports-alternative-init-but-no-init.d-script *\n")
  endif()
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
if(NOT IPHELPER_PACKAGES)
  return()
endif()
set(CPACK_PACKAGE_NAME iphelper)
# Each package's synopsis is the first line of its own description, not the
# project's description before both.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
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
Two commands read the TCP and UDP tables, IPv4 and IPv6, with the process
that owns each endpoint. iphelper-list prints the four tables with each
endpoint's owning process id. iphelper-stat answers what netstat -ano, ss
-tuanp or lsof -i do: a table for people or JSON for scripts, with each
endpoint's TCP state and owning program, filtered by protocol, IP version,
state, port or process.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "C++ library of TCP and UDP endpoint tables with owning processes
The static library iphelper, its headers, CMake package and pkg-config file
let C++ programs read the TCP and UDP tables, IPv4 and IPv6, with the id of
the process that owns each endpoint and its program. The commands built on
it, iphelper-list and iphelper-stat, are in the package iphelper.")
# Version 0.1.0 of the package iphelper held the library and its headers.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_BREAKS "iphelper (<< 0.1.0-1)")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_REPLACES "iphelper (<< 0.1.0-1)")
include(CPack)
