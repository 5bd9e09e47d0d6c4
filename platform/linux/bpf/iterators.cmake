# The kernel iterators (platform/linux/bpf): the programs in restricted C,
# compiled by clang for the bpf target, and the light skeleton that bpftool
# makes of them (gen skeleton -L), which embeds the object with a loader
# program that the kernel runs to load it (load_skeleton.c, with the runner
# of skeleton/bpf/skel_internal.h). Their code goes into the library itself,
# as the rest of platform/linux does; no library is linked or opened for
# them, and libbpf's headers (for the programs' helpers) are needed only to
# build. Where clang, bpftool or libbpf-dev is missing, or with
# IPHELPER_ITERATORS off, the load says that the build left them out
# (load_absent.cpp), every call reads the netlink and /proc way, and
# everything else builds as before. Sets IPHELPER_HAVE_ITERATORS.
# On where the project is built for itself; a project that adds it with
# add_subdirectory gets the netlink and /proc way alone, as it needs no
# clang or bpftool to build it.
option(IPHELPER_ITERATORS "Build the kernel iterators into the Linux library where clang, bpftool and libbpf-dev are there" ${PROJECT_IS_TOP_LEVEL})
set(IPHELPER_HAVE_ITERATORS OFF CACHE INTERNAL "The kernel iterators are built")
set(source ${CMAKE_CURRENT_LIST_DIR})
target_sources(iphelper_platform PRIVATE ${source}/iterators.cpp ${source}/qualification.cpp
                                          ${source}/record_numbers.cpp)
set(missing "")
if(IPHELPER_ITERATORS)
  find_program(IPHELPER_BPF_CLANG NAMES clang clang-14 DOC "clang for the bpf target")
  find_program(IPHELPER_BPFTOOL bpftool PATHS /usr/sbin /sbin DOC "bpftool, which makes the skeleton")
  find_program(IPHELPER_LLVM_STRIP NAMES llvm-strip llvm-strip-14 DOC "llvm-strip, which drops the object's DWARF")
  find_path(IPHELPER_LIBBPF_INCLUDE bpf/bpf_helpers.h DOC "libbpf's headers (libbpf-dev), for the programs")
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
    message(WARNING "The kernel iterators are left out: they need the Debian packages ${missing} "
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
# The object without its DWARF (the BTF stays), which the light skeleton
# embeds; the runner of this folder before the system's libbpf-dev.
add_custom_command(
  OUTPUT ${out}/iterators.o ${out}/iterators.lskel.h
  COMMAND ${strip}
  COMMAND ${IPHELPER_BPFTOOL} gen skeleton -L ${out}/iterators.o name iterators > ${out}/iterators.lskel.h
  DEPENDS ${out}/iterators.bpf.o
  COMMENT "Making the kernel iterators' light skeleton")
add_custom_target(iphelper_bpf_skeleton DEPENDS ${out}/iterators.lskel.h)
add_dependencies(iphelper_platform iphelper_bpf_skeleton)
target_sources(iphelper_platform PRIVATE ${source}/load.cpp ${source}/load_skeleton.c)
set_source_files_properties(${source}/load_skeleton.c PROPERTIES
  OBJECT_DEPENDS "${out}/iterators.lskel.h;${source}/skeleton/bpf/skel_internal.h"
  INCLUDE_DIRECTORIES "${source}/skeleton;${out}"
  # The generated skeleton is no code of the project's: C11 with GNU's void
  # arithmetic, which it takes, and without -Werror.
  COMPILE_OPTIONS "-std=gnu11;-Wno-error;-Wno-pedantic;-Wno-pointer-arith")
