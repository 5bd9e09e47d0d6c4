#pragma once

// The scan for the owners of sockets: sock_diag names each socket by its
// inode, and only /proc/PID/fd tells which processes hold a descriptor of it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/linux/base/owner_map.h"

namespace iphelper::platform::owners {

// One pass over /proc: the socket descriptors of every process that can be
// read. Processes that vanish or refuse (EACCES) are skipped. A process with
// many descriptors is read in parts, by several threads at once. A part whose
// descriptors could not be opened for want of descriptors is read again with
// fewer threads, down to one. Throws nothing.
[[nodiscard]] base::ScanResult scanOwners() noexcept;

// What an error of listing one process's /proc/PID/fd makes of the scan: 0
// where it is excused (ENOENT, ESRCH: the process exited while it was
// listed, and what it held until then it held during the scan; EACCES: it
// refuses the caller), EPERM where a sandbox refuses the listing, else the
// error itself, which fails the scan.
[[nodiscard]] int listingFailure(int error) noexcept;

// Whether each holder still holds its socket: /proc/PID/fd/DESCRIPTOR still
// names the holder's inode. The descriptors of a process that holds several
// are read relative to its /proc/PID/fd, opened once; on
// checkThreads(holders.size()) threads, or on `threads` (at least one).
// False at the first that does not, or where /proc cannot be read. Throws
// nothing.
[[nodiscard]] bool stillHeld(std::span<const base::OwnerMap::Holder> holders) noexcept;
[[nodiscard]] bool stillHeld(std::span<const base::OwnerMap::Holder> holders,
                             std::size_t threads) noexcept;

// The threads that a check of `holders` holders runs on.
[[nodiscard]] std::size_t checkThreads(std::size_t holders) noexcept;

}  // namespace iphelper::platform::owners
