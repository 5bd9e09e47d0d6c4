#pragma once

// The owners of sockets, as the scan of /proc found them: a pure map from
// socket inodes to the lowest pid holding each.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/linux/base/mapped_allocator.h"

namespace iphelper::platform::base {

// Socket inodes, the lowest pid of the processes that hold each, and the
// descriptor number that pid holds it by (so that a later call can tell, with
// one readlink, whether it still does).
class OwnerMap {
 public:
  // One socket descriptor of one process.
  struct Holder {
    std::uint32_t inode = 0;
    std::uint32_t pid = 0;
    std::uint32_t descriptor = 0;
    friend constexpr bool operator==(const Holder&, const Holder&) = default;
  };
  using Holders = std::vector<Holder, MappedAllocator<Holder>>;

  OwnerMap() = default;
  // From lists of holders in any order, several pids per inode allowed.
  explicit OwnerMap(Holders holders);
  // From parts that are each settled already (see settle), as the scan's
  // threads leave them: merged into one.
  explicit OwnerMap(std::vector<Holders> settledParts);

  // Sorts holders by inode and pid and keeps one holder per inode: the lowest
  // pid.
  static void settle(Holders& part);

  // Sorts `holders` by pid, then descriptor, and returns where each pid's
  // holders start, then their end: a check reads each process once.
  [[nodiscard]] static std::vector<std::size_t> groupByPid(Holders& holders);

  // The lowest pid holding `inode`, or 0 when no readable process does.
  [[nodiscard]] std::uint32_t owner(std::uint32_t inode) const;
  [[nodiscard]] bool contains(std::uint32_t inode) const;
  // Every holder, one per inode, sorted by inode.
  [[nodiscard]] std::span<const Holder> holders() const { return holders_; }
  // The holder kept for `inode`, or null.
  [[nodiscard]] const Holder* find(std::uint32_t inode) const;

 private:
  // Builds directory_ over the holders.
  void index();

  Holders holders_;  // sorted by inode, one per inode
  // Where the holders of each run of 2^shift_ inodes from lowest_ start, and
  // then their end: a look-up searches a run of a few holders, not the whole
  // list (a table writes a look-up for each row).
  std::vector<std::uint32_t, MappedAllocator<std::uint32_t>> directory_;
  std::uint32_t lowest_ = 0;
  unsigned shift_ = 0;
};

// What one scan found. `error` is 0 for a whole map, or the errno that kept
// the scan from reading a process it should have read: then the map is only
// a part and must not be used. EMFILE, ENFILE and ENOMEM where descriptors or
// memory ran out; EPERM where the system refuses what a scan needs
// (readlinkat, getdents64 or /proc itself, as a sandbox's filter does);
// ENOENT where /proc is not the process file system (missing, or a tmpfs
// over it); EPROTO for a directory listing that does not parse.
struct ScanResult {
  OwnerMap owners;
  int error = 0;
};

}  // namespace iphelper::platform::base
