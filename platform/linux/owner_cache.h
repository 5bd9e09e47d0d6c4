#pragma once

// Internal: one owner scan shared by the table calls that come close
// together, as the four calls of a listing do.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/linux/owner_map.h"
#include "platform/linux/socket_source.h"

namespace iphelper::platform::kernel {

class OwnerCache {
 public:
  struct Owners {
    std::shared_ptr<const OwnerMap> map;  // null with an error
    int error = 0;                        // the errno of a scan that could not finish
  };

  // An owner map for the sockets of a table, named by their inodes (sorted, of
  // kind `known.kind`): the last one while it is younger than `maxAge` and
  // knows every socket of the new table (or knew, on its own scan, that the
  // socket has no readable owner); otherwise a new scan of `source`. Inode 0
  // needs no owner. A scan that could not finish is an error and is not kept.
  [[nodiscard]] Owners ownersOf(const SocketSource& source, KnownSockets known);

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

}  // namespace iphelper::platform::kernel
