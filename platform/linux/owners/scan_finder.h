#pragma once

// Internal: the owners of one table's sockets by the scan of /proc, within
// the call that reads it: from a scan started beside the read, from the last
// scan's owners where each row's one still holds its socket, or from a scan
// of their own.

#include <memory>
#include <span>
#include <thread>

#include "platform/linux/base/owner_map.h"
#include "platform/linux/base/socket_source.h"
#include "platform/linux/owners/owner_finder.h"

namespace iphelper::platform::owners {

// A scan started while a table is still being read, so that it runs beside
// the rest of the read; findOwners takes its map. Joined if it goes unused.
// The thread it runs on is started by the caller's thread and so shares its
// network namespace.
class EarlyScan {
 public:
  explicit EarlyScan(const base::SocketSource& source);
  ~EarlyScan();
  EarlyScan(const EarlyScan&) = delete;
  EarlyScan& operator=(const EarlyScan&) = delete;

  // A scan of `source` on a thread of its own, or null where no thread is to be had.
  [[nodiscard]] static std::unique_ptr<EarlyScan> start(const base::SocketSource& source) noexcept;

  // Waits for the scan's end.
  [[nodiscard]] base::ScanResult finish();

 private:
  base::ScanResult result_;
  std::thread thread_;  // last: it runs on the members above
};

// The owners of the sockets `rowInodes` (a table's rows, 0 for a socket
// without an inode): the map of `early` where a scan was started (made again
// if it ran out of descriptors beside the dump); else `kept` where it names a
// holder for every row and each still holds it now (source.stillHeld of the
// rows' holders alone, once each); else a new scan. A socket that `kept` has
// no holder for is one its scan did not see held, or one opened since: only a
// new scan can tell. No inodes need no scan.
[[nodiscard]] FoundOwners findOwners(const base::SocketSource& source,
                                     std::span<const std::uint32_t> rowInodes,
                                     const std::shared_ptr<const base::OwnerMap>& kept,
                                     EarlyScan* early);

// The scan of /proc as a way of finding owners. A search starts a scan
// beside the read (EarlyScan) where no map is kept, and finishes with
// findOwners. Never answers otherWay: it is the last way.
class ScanFinder final : public OwnerFinder {
 public:
  explicit ScanFinder(const base::SocketSource& source) : source_(source) {}
  [[nodiscard]] std::unique_ptr<OwnerSearch> begin(
      std::shared_ptr<const base::OwnerMap> kept) const override;

 private:
  const base::SocketSource& source_;
};

}  // namespace iphelper::platform::owners
