#pragma once

// Internal: who holds each socket of one table, found within the call that
// reads it, behind one small interface, so that a call can find its owners
// one way or, where that way cannot serve it, another.

#include <cstdint>
#include <memory>
#include <span>

#include "platform/linux/base/owner_map.h"

namespace iphelper::platform::owners {

// The owners of a table.
struct FoundOwners {
  std::shared_ptr<const base::OwnerMap> map;  // null with an error, or otherWay
  bool scanned = false;  // the map is a new scan's of /proc, to be kept for later calls
  int error = 0;         // the errno of a search that could not finish, which fails the call
  // This way could not find the owners in this call: the call finds them
  // again, whole, another way.
  bool otherWay = false;
};

// One call's search for the owners of its table's sockets, made where the
// call starts. Used by the calling thread alone.
class OwnerSearch {
 public:
  virtual ~OwnerSearch() = default;
  // The table's read has come to its first socket with an inode: from now on
  // the table needs owners, and the search may start beside the rest of the
  // read. At most once.
  virtual void tableOwned() noexcept = 0;
  // The owners of `rowInodes` (the table's rows, 0 for a socket without an
  // inode), each a process that holds its socket during the call, the
  // lowest one found; 0 where no process the caller may read holds it. Once,
  // after the read.
  [[nodiscard]] virtual FoundOwners finish(std::span<const std::uint32_t> rowInodes) = 0;
};

// A way of finding owners. One finder serves every call of every thread.
class OwnerFinder {
 public:
  virtual ~OwnerFinder() = default;
  // A search for one call of the calling thread's network namespace, given
  // the map of the last scan there that the library keeps (null: none young
  // enough), which the search may use only where it checks it in the call.
  [[nodiscard]] virtual std::unique_ptr<OwnerSearch> begin(
      std::shared_ptr<const base::OwnerMap> kept) const = 0;
};

}  // namespace iphelper::platform::owners
