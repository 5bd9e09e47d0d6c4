#pragma once

// Internal: the owners of one table's sockets by the kernel's iterator over
// every open file (iter/task_file), within the call that reads the table.

#include <memory>

#include "platform/linux/base/owner_map.h"
#include "platform/linux/bpf/iterators.h"
#include "platform/linux/owners/owner_finder.h"

namespace iphelper::platform::owners {

// The owners by one walk of every open file of every process that the
// caller's pid namespace sees, made and read on the calling thread after the
// table's read: each socket's lowest pid among the thread-group leaders that
// hold it during the walk, numbered as the caller's pid namespace numbers
// them. The walk hands over the sockets of the table's family and kind
// alone. A table without a socket that has an inode needs no walk. What was
// kept from a scan is not used, and the map is not kept (scanned false): it
// names no descriptors, by which a later call could check it. Answers
// otherWay where the walk fails, with its errno.
class IteratorFinder final : public OwnerFinder {
 public:
  // Over `iterators`, loaded, which must outlive the finder.
  explicit IteratorFinder(const bpf::Iterators& iterators) : iterators_(iterators) {}
  [[nodiscard]] std::unique_ptr<OwnerSearch> begin(
      OwnedTable table, std::shared_ptr<const base::OwnerMap> kept) const override;

 private:
  const bpf::Iterators& iterators_;
};

}  // namespace iphelper::platform::owners
