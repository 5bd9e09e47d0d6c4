#pragma once

// Internal: OwnerOf and ServiceOf on Linux with their reads of /proc files as
// a parameter, so that a test can make a process that is reaped between two
// of them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <iphelper/owner.h>

namespace iphelper::platform {

// Reads the start of a small /proc file, at most `most` bytes, into `text`:
// 0, or an errno.
using ReadProcFile =
    std::function<int(const std::string& path, std::string& text, std::size_t most)>;

// OwnerOf, reading /proc/PID/status and then /proc/PID/comm with `readFile`.
[[nodiscard]] Owner ownerOf(std::uint32_t pid, const ReadProcFile& readFile);

// ServiceOf, reading /proc/PID/cgroup with `readFile`.
[[nodiscard]] Service serviceOf(std::uint32_t pid, const ReadProcFile& readFile);

}  // namespace iphelper::platform
