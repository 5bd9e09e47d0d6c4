# The commands' dependencies: header-only libraries, found through the CMake
# packages that they install (Debian ships them in /usr/share/cmake), or in
# CMAKE_PREFIX_PATH elsewhere. A dependency is one iphelper_dependency line in
# the top CMakeLists.txt and its name in the iphelper_command lines of the
# commands that take it, for instance
#   iphelper_dependency(httplib httplib::httplib httplib.h libcpp-httplib-dev)
#   iphelper_command(iphelper-stat process/stat CLI11 nlohmann_json httplib)

# iphelper_dependency(PACKAGE TARGET HEADER DEBIAN): finds PACKAGE's CMake
# package, whose imported TARGET gives HEADER, or, for a library that installs
# none (Debian's cpp-httplib), HEADER on the include path; found, it is the
# target iphelper_dependency_PACKAGE, and IPHELPER_FOUND_PACKAGE is true.
# DEBIAN names the Debian package that brings it, for the message when it is
# missing. HEADER is a file or the first file of the library's folder.
#
# A cross build (mingw-w64) must not see the host's /usr/include, where
# Debian's packages point: glibc's headers would stand before mingw-w64's. It
# takes HEADER's top folder (or file) alone, through a link in the build
# folder.
function(iphelper_dependency package target header debian)
  set(IPHELPER_DEBIAN_${package} ${debian} PARENT_SCOPE)
  set(IPHELPER_FOUND_${package} FALSE PARENT_SCOPE)
  find_package(${package} CONFIG QUIET)
  if(TARGET ${target})
    get_target_property(folders ${target} INTERFACE_INCLUDE_DIRECTORIES)
  else()
    find_path(IPHELPER_${package}_INCLUDE_DIR ${header} NO_CMAKE_FIND_ROOT_PATH)
    if(NOT IPHELPER_${package}_INCLUDE_DIR)
      return()
    endif()
    set(folders ${IPHELPER_${package}_INCLUDE_DIR})
  endif()
  set(IPHELPER_FOUND_${package} TRUE PARENT_SCOPE)
  add_library(iphelper_dependency_${package} INTERFACE)
  if(NOT CMAKE_CROSSCOMPILING)
    if(TARGET ${target})
      target_link_libraries(iphelper_dependency_${package} INTERFACE ${target})
    else()
      target_include_directories(iphelper_dependency_${package} SYSTEM INTERFACE ${folders})
    endif()
    return()
  endif()
  string(REGEX MATCH "^[^/]+" top ${header})
  set(links ${PROJECT_BINARY_DIR}/dependencies/${package})
  foreach(folder IN LISTS folders)
    if(EXISTS ${folder}/${header})
      file(MAKE_DIRECTORY ${links})
      file(CREATE_LINK ${folder}/${top} ${links}/${top} SYMBOLIC)
      target_include_directories(iphelper_dependency_${package} SYSTEM INTERFACE ${links})
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${package}'s CMake package names no folder that holds ${header}: ${folders}")
endfunction()

# iphelper_command(NAME FOLDER [PACKAGE...]): the command NAME, built in
# FOLDER, when every PACKAGE it takes was found; it is added to
# IPHELPER_COMMANDS. Otherwise it is left out, with a warning that names the
# Debian packages missing, and added to IPHELPER_COMMANDS_LEFT_OUT.
function(iphelper_command name folder)
  set(missing "")
  foreach(package IN LISTS ARGN)
    if(NOT IPHELPER_FOUND_${package})
      list(APPEND missing "${package} (Debian: ${IPHELPER_DEBIAN_${package}})")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing)
    message(WARNING "${name} is left out: it needs ${missing}. `make deps` installs them; elsewhere, "
                    "CMAKE_PREFIX_PATH names where their CMake packages are.")
    set(IPHELPER_COMMANDS_LEFT_OUT ${IPHELPER_COMMANDS_LEFT_OUT} ${name} PARENT_SCOPE)
    return()
  endif()
  add_subdirectory(${folder})
  set(IPHELPER_COMMANDS ${IPHELPER_COMMANDS} ${name} PARENT_SCOPE)
endfunction()

# iphelper_httplib_whole(FOLDER VAR): VAR is true where FOLDER/httplib.h is
# cpp-httplib's single header with its definitions, not the declarations that
# Debian's libcpp-httplib-dev installs.
function(iphelper_httplib_whole folder var)
  set(whole "")
  if(EXISTS ${folder}/httplib.h)
    file(STRINGS ${folder}/httplib.h whole REGEX "^inline bool Server::listen_after_bind" LIMIT_COUNT 1)
  endif()
  if(whole)
    set(${var} TRUE PARENT_SCOPE)
  else()
    set(${var} FALSE PARENT_SCOPE)
  endif()
endfunction()

# iphelper_httplib_header(): points IPHELPER_httplib_INCLUDE_DIR at a folder
# with cpp-httplib's single header, where there is one, before
# iphelper_dependency(httplib ...) looks for it. A cached folder without the
# whole header (libcpp-httplib-dev's, found before the single header was
# unpacked) is forgotten, so that each configure looks again. The header is
# the one that `make deps` unpacks into build/deps/cpp-httplib, or else the
# one that this configure unpacks into the build folder where Debian's
# libcpp-httplib-dev is installed. A failed unpacking is told once and tried
# again for another version of the package (or by `make deps`).
function(iphelper_httplib_header)
  find_package(httplib CONFIG QUIET)
  if(TARGET httplib::httplib)
    return()
  endif()
  if(IPHELPER_httplib_INCLUDE_DIR)
    iphelper_httplib_whole(${IPHELPER_httplib_INCLUDE_DIR} whole)
    if(whole)
      return()
    endif()
  endif()
  unset(IPHELPER_httplib_INCLUDE_DIR CACHE)
  set(unpacked ${PROJECT_SOURCE_DIR}/build/deps/cpp-httplib)
  if(NOT EXISTS ${unpacked}/httplib.h)
    set(unpacked ${PROJECT_BINARY_DIR}/deps/cpp-httplib)
    execute_process(COMMAND dpkg-query -W "-f=\${db:Status-Status} \${source:Version}" libcpp-httplib-dev
                    OUTPUT_VARIABLE status RESULT_VARIABLE failed ERROR_QUIET)
    if(failed EQUAL 0 AND status MATCHES "^installed (.+)$"
       AND NOT IPHELPER_httplib_UNPACK_FAILED STREQUAL CMAKE_MATCH_1)
      set(version ${CMAKE_MATCH_1})
      # Nothing to do where the folder holds this version already.
      execute_process(COMMAND ${PROJECT_SOURCE_DIR}/cmake/cpp-httplib-source ${unpacked}
                      RESULT_VARIABLE failed OUTPUT_VARIABLE log ERROR_VARIABLE log)
      if(failed EQUAL 0)
        message(STATUS "cpp-httplib: the single header of ${version}, from Debian's source package, in ${unpacked}")
      else()
        set(IPHELPER_httplib_UNPACK_FAILED ${version} CACHE INTERNAL "")
        message(WARNING "cpp-httplib ${version}'s single header could not be unpacked from Debian's source "
                        "package (`make deps` tries again):\n${log}")
      endif()
    endif()
  endif()
  iphelper_httplib_whole(${unpacked} whole)
  if(whole)
    set(IPHELPER_httplib_INCLUDE_DIR ${unpacked} CACHE PATH "Folder of cpp-httplib's single header httplib.h")
  endif()
endfunction()
