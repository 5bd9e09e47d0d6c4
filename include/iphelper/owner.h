#pragma once

// The program that runs as a process: its name and, where the caller may read
// it, the full path of its executable. One source file per operating system.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <iphelper/error.h>
#include <iphelper/export.h>

namespace iphelper {

// What OwnerOf finds. With an error, name and path are empty.
struct Owner {
  std::string name;  // the program's name
  std::string path;  // its executable's full path; empty where the caller may not read it
  Error err;
};

// The program of process `pid`. Pid 0, a process that has gone and one whose
// name cannot be read give an error that says which.
[[nodiscard]] IPHELPER_EXPORT Owner OwnerOf(std::uint32_t pid);

// OwnerOf of each of `pids`, in their order, with one process snapshot at most.
[[nodiscard]] IPHELPER_EXPORT std::vector<Owner> OwnersOf(std::span<const std::uint32_t> pids);

}  // namespace iphelper
