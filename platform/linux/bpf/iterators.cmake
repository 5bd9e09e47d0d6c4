# The kernel iterators (platform/linux/bpf): the programs in restricted C,
# compiled by clang for the bpf target, and the skeleton that bpftool makes of
# them, which embeds the object in a header for the loader; libbpf loads it.
# Where clang, bpftool or libbpf is missing, the iterators are left out and
# everything else builds as before. iphelper_bpf is their library, linked by
# the tests and benchmarks that read the iterators; a project that adds
# iphelper with add_subdirectory gets none of it.
find_program(IPHELPER_BPF_CLANG NAMES clang clang-14 DOC "clang for the bpf target")
find_program(IPHELPER_BPFTOOL bpftool PATHS /usr/sbin /sbin DOC "bpftool, which makes the skeleton")
find_program(IPHELPER_LLVM_STRIP NAMES llvm-strip llvm-strip-14 DOC "llvm-strip, which drops the object's DWARF")
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(IPHELPER_LIBBPF QUIET libbpf)
endif()
set(missing "")
if(NOT IPHELPER_BPF_CLANG)
  list(APPEND missing clang)
endif()
if(NOT IPHELPER_BPFTOOL)
  list(APPEND missing bpftool)
endif()
if(NOT IPHELPER_LIBBPF_FOUND)
  list(APPEND missing libbpf-dev)
endif()
if(missing)
  list(JOIN missing ", " missing)
  message(STATUS "The kernel iterators are left out: they need the Debian packages ${missing} "
                 "(`make deps` installs them)")
  return()
endif()

# libbpf with libelf and zlib, which it takes: linked in (libbpf-dev carries
# libbpf.a, libelf-dev libelf.a, zlib1g-dev libz.a), so that a command's start
# pays no dynamic loading of them; or the shared libraries.
option(IPHELPER_LIBBPF_STATIC "Link libbpf, libelf and zlib into the programs that use the iterators" ON)

set(source ${CMAKE_CURRENT_LIST_DIR})
set(out ${CMAKE_BINARY_DIR}/iterators_skeleton)
file(MAKE_DIRECTORY ${out})
if(IPHELPER_LLVM_STRIP)
  set(strip ${IPHELPER_LLVM_STRIP} -g ${out}/iterators.bpf.o -o ${out}/iterators.o)
else()
  set(strip ${CMAKE_COMMAND} -E copy ${out}/iterators.bpf.o ${out}/iterators.o)
endif()
add_custom_command(
  OUTPUT ${out}/iterators.bpf.o
  COMMAND ${IPHELPER_BPF_CLANG} -target bpf -O2 -g -Wall -Werror -I${source} ${IPHELPER_LIBBPF_CFLAGS}
          -c ${source}/iterators.bpf.c -o ${out}/iterators.bpf.o
  DEPENDS ${source}/iterators.bpf.c ${source}/kernel_types.bpf.h ${source}/iterator_records.h
  COMMENT "Compiling the kernel iterators' programs"
  VERBATIM)
# The object without its DWARF (the BTF stays), which the skeleton embeds and
# `bpftool gen min_core_btf` reads.
add_custom_command(
  OUTPUT ${out}/iterators.o ${out}/iterators.skel.h
  COMMAND ${strip}
  COMMAND ${IPHELPER_BPFTOOL} gen skeleton ${out}/iterators.o name iterators > ${out}/iterators.skel.h
  DEPENDS ${out}/iterators.bpf.o
  COMMENT "Making the kernel iterators' skeleton")
add_custom_target(iphelper_bpf_skeleton DEPENDS ${out}/iterators.skel.h)

# Built where something links it (the tests and benchmarks), not in `all`.
add_library(iphelper_bpf STATIC EXCLUDE_FROM_ALL ${source}/iterators.cpp ${source}/qualification.cpp)
add_dependencies(iphelper_bpf iphelper_bpf_skeleton)
target_include_directories(iphelper_bpf PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_include_directories(iphelper_bpf SYSTEM PRIVATE ${out} ${IPHELPER_LIBBPF_INCLUDE_DIRS})
target_link_libraries(iphelper_bpf PRIVATE iphelper_warnings iphelper_hardening)
set_target_properties(iphelper_bpf PROPERTIES POSITION_INDEPENDENT_CODE ON)
set(static_libraries "")
if(IPHELPER_LIBBPF_STATIC)
  foreach(library bpf elf z)
    find_library(IPHELPER_STATIC_${library} lib${library}.a)
    if(IPHELPER_STATIC_${library})
      list(APPEND static_libraries ${IPHELPER_STATIC_${library}})
    else()
      message(STATUS "The kernel iterators take the shared libbpf: lib${library}.a is missing")
      set(static_libraries "")
      break()
    endif()
  endforeach()
endif()
if(static_libraries)
  target_link_libraries(iphelper_bpf PUBLIC ${static_libraries})
else()
  target_link_libraries(iphelper_bpf PUBLIC ${IPHELPER_LIBBPF_LINK_LIBRARIES})
endif()
# The object for `bpftool gen min_core_btf`, which makes the kept types.
set_target_properties(iphelper_bpf PROPERTIES IPHELPER_ITERATORS_OBJECT ${out}/iterators.o)
