# The kernel iterators (platform/linux/bpf): the programs in restricted C,
# compiled by clang for the bpf target, and the skeleton that bpftool makes of
# them, which embeds the object in a header for the loader (load_libbpf.cpp),
# which opens libbpf.so.1 on the first load. Their code goes into the library
# itself, as the rest of platform/linux does; libbpf is no link dependency
# of it, and its headers are needed only to build. Where clang, bpftool or
# libbpf-dev is missing, or with IPHELPER_ITERATORS off, the load says that
# the build left them out (load_absent.cpp), every call reads the netlink and
# /proc way, and everything else builds as before. Sets
# IPHELPER_HAVE_ITERATORS, and IPHELPER_ITERATORS_OBJECT for the object that
# `bpftool gen min_core_btf` reads.
option(IPHELPER_ITERATORS "Build the kernel iterators into the Linux library where clang, bpftool and libbpf-dev are there" ON)
set(IPHELPER_HAVE_ITERATORS OFF CACHE INTERNAL "The kernel iterators are built")
set(source ${CMAKE_CURRENT_LIST_DIR})
target_sources(iphelper_platform PRIVATE ${source}/iterators.cpp ${source}/qualification.cpp)
set(missing "")
if(IPHELPER_ITERATORS)
  find_program(IPHELPER_BPF_CLANG NAMES clang clang-14 DOC "clang for the bpf target")
  find_program(IPHELPER_BPFTOOL bpftool PATHS /usr/sbin /sbin DOC "bpftool, which makes the skeleton")
  find_program(IPHELPER_LLVM_STRIP NAMES llvm-strip llvm-strip-14 DOC "llvm-strip, which drops the object's DWARF")
  find_path(IPHELPER_LIBBPF_INCLUDE bpf/libbpf.h DOC "libbpf's headers (libbpf-dev)")
  if(NOT IPHELPER_BPF_CLANG)
    list(APPEND missing clang)
  endif()
  if(NOT IPHELPER_BPFTOOL)
    list(APPEND missing bpftool)
  endif()
  if(NOT IPHELPER_LIBBPF_INCLUDE)
    list(APPEND missing libbpf-dev)
  endif()
endif()
if(NOT IPHELPER_ITERATORS OR missing)
  if(missing)
    list(JOIN missing ", " missing)
    message(STATUS "The kernel iterators are left out: they need the Debian packages ${missing} "
                   "(`make deps` installs them); every call reads the netlink and /proc way")
  endif()
  target_sources(iphelper_platform PRIVATE ${source}/load_absent.cpp)
  return()
endif()
set(IPHELPER_HAVE_ITERATORS ON CACHE INTERNAL "The kernel iterators are built")

set(out ${CMAKE_BINARY_DIR}/iterators_skeleton)
file(MAKE_DIRECTORY ${out})
if(IPHELPER_LLVM_STRIP)
  set(strip ${IPHELPER_LLVM_STRIP} -g ${out}/iterators.bpf.o -o ${out}/iterators.o)
else()
  set(strip ${CMAKE_COMMAND} -E copy ${out}/iterators.bpf.o ${out}/iterators.o)
endif()
add_custom_command(
  OUTPUT ${out}/iterators.bpf.o
  COMMAND ${IPHELPER_BPF_CLANG} -target bpf -O2 -g -Wall -Werror -I${source} -I${IPHELPER_LIBBPF_INCLUDE}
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
add_dependencies(iphelper_platform iphelper_bpf_skeleton)
target_sources(iphelper_platform PRIVATE ${source}/load_libbpf.cpp)
set_source_files_properties(${source}/load_libbpf.cpp PROPERTIES OBJECT_DEPENDS ${out}/iterators.skel.h)
target_include_directories(iphelper_platform SYSTEM PRIVATE ${out} ${IPHELPER_LIBBPF_INCLUDE})
# dlopen is in the C library from glibc 2.34 on; libdl before.
include(CheckSymbolExists)
check_symbol_exists(dlopen dlfcn.h IPHELPER_DLOPEN_IN_LIBC)
if(NOT IPHELPER_DLOPEN_IN_LIBC)
  target_link_libraries(iphelper_platform PUBLIC ${CMAKE_DL_LIBS})
endif()
set(IPHELPER_ITERATORS_OBJECT ${out}/iterators.o CACHE INTERNAL "The kernel iterators' object")
