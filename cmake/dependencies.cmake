# The commands' dependencies: header-only libraries, found through the CMake
# packages that they install (Debian ships them in /usr/share/cmake), or in
# CMAKE_PREFIX_PATH elsewhere. A dependency is one iphelper_dependency line in
# the top CMakeLists.txt and its name in the iphelper_command lines of the
# commands that take it, for instance
#   iphelper_dependency(Boost Boost::headers boost/beast.hpp libboost-dev)
#   iphelper_command(iphelper-stat process/stat CLI11 nlohmann_json Boost)

# iphelper_dependency(PACKAGE TARGET HEADER DEBIAN): finds PACKAGE's CMake
# package, whose imported TARGET gives HEADER, or, for a library that installs
# none, HEADER on the include path; found, it is the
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

# iphelper_library_dependency(PACKAGE HEADER DEBIAN LIBRARY...): the libraries
# LIBRARY (in the order given, each before what it needs; on Windows their
# static archives, as the programs there carry everything) and HEADER on the
# include path, as the target iphelper_dependency_PACKAGE; found,
# IPHELPER_FOUND_PACKAGE is true.
function(iphelper_library_dependency package header debian)
  set(IPHELPER_DEBIAN_${package} ${debian} PARENT_SCOPE)
  set(IPHELPER_FOUND_${package} FALSE PARENT_SCOPE)
  find_path(IPHELPER_${package}_INCLUDE_DIR ${header})
  if(NOT IPHELPER_${package}_INCLUDE_DIR)
    return()
  endif()
  set(libraries "")
  foreach(library IN LISTS ARGN)
    if(WIN32)
      find_library(IPHELPER_${package}_${library}_LIBRARY NAMES lib${library}.a)
    else()
      find_library(IPHELPER_${package}_${library}_LIBRARY NAMES ${library})
    endif()
    if(NOT IPHELPER_${package}_${library}_LIBRARY)
      return()
    endif()
    list(APPEND libraries ${IPHELPER_${package}_${library}_LIBRARY})
  endforeach()
  set(IPHELPER_FOUND_${package} TRUE PARENT_SCOPE)
  add_library(iphelper_dependency_${package} INTERFACE)
  target_link_libraries(iphelper_dependency_${package} INTERFACE ${libraries})
  # A cross build takes HEADER's own folder or file alone, as above.
  if(CMAKE_CROSSCOMPILING)
    string(REGEX MATCH "^[^/]+" top ${header})
    set(links ${PROJECT_BINARY_DIR}/dependencies/${package})
    file(MAKE_DIRECTORY ${links})
    file(CREATE_LINK ${IPHELPER_${package}_INCLUDE_DIR}/${top} ${links}/${top} SYMBOLIC)
    target_include_directories(iphelper_dependency_${package} SYSTEM INTERFACE ${links})
  elseif(NOT IPHELPER_${package}_INCLUDE_DIR STREQUAL "/usr/include")
    target_include_directories(iphelper_dependency_${package} SYSTEM INTERFACE ${IPHELPER_${package}_INCLUDE_DIR})
  endif()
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

