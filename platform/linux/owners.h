#pragma once

// The owners of sockets: sock_diag names each socket by its inode, and only
// /proc/PID/fd tells which processes hold a descriptor of it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/linux/socket_record.h"

namespace platform::kernel {

// Socket inodes and the lowest pid of the processes that hold each.
class OwnerMap {
 public:
  OwnerMap() = default;
  // From (inode, pid) pairs in any order, several pids per inode allowed.
  explicit OwnerMap(std::vector<std::pair<std::uint32_t, std::uint32_t>> holders);

  // One pass over /proc: the socket descriptors of every process that can be
  // read. Processes that vanish or refuse are skipped.
  [[nodiscard]] static OwnerMap scan();

  // The lowest pid holding `inode`, or 0 when no readable process does.
  [[nodiscard]] std::uint32_t owner(std::uint32_t inode) const;
  [[nodiscard]] bool contains(std::uint32_t inode) const;

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> owners_;  // sorted by inode
};

// Shares one scan between the table calls that come close together.
class OwnerCache {
 public:
  // An owner map for `sockets`: the last one while it is younger than
  // `maxAge` and knows every socket of the new table (or knew, on its own
  // scan, that the socket has no readable owner); otherwise a new scan.
  [[nodiscard]] std::shared_ptr<const OwnerMap> ownersOf(const SocketRecords& sockets);

  // How many scans this cache has made.
  [[nodiscard]] std::uint64_t scans() const;

  static constexpr std::chrono::milliseconds maxAge{1000};

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const OwnerMap> map_;
  std::vector<std::uint32_t> unowned_;  // sorted: inodes that map_'s scan found no owner for
  std::chrono::steady_clock::time_point scannedAt_;
  std::uint64_t scans_ = 0;
};

}  // namespace platform::kernel
