#pragma once

// The owners of sockets: sock_diag names each socket by its inode, and only
// /proc/PID/fd tells which processes hold a descriptor of it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include <sys/mman.h>
#include <utility>
#include <vector>

namespace platform::kernel {

// Takes memory straight from the system and gives it back on release. The
// scan's threads use it, so that they create no malloc arena of their own
// whose pages would stay with the process after the scan.
template <class T>
struct MappedAllocator {
  using value_type = T;
  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(std::size_t n) {
    void* p =
        ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept { ::munmap(p, n * sizeof(T)); }
  friend bool operator==(const MappedAllocator&, const MappedAllocator&) { return true; }
};

// Socket inodes and the lowest pid of the processes that hold each.
class OwnerMap {
 public:
  using Holder = std::pair<std::uint32_t, std::uint32_t>;  // (inode, pid)
  using Holders = std::vector<Holder, MappedAllocator<Holder>>;

  OwnerMap() = default;
  // From lists of (inode, pid) pairs in any order, several pids per inode allowed.
  explicit OwnerMap(std::vector<Holders> parts);
  explicit OwnerMap(Holders holders);

  // One pass over /proc: the socket descriptors of every process that can be
  // read. Processes that vanish or refuse are skipped.
  [[nodiscard]] static OwnerMap scan();

  // The lowest pid holding `inode`, or 0 when no readable process does.
  [[nodiscard]] std::uint32_t owner(std::uint32_t inode) const;
  [[nodiscard]] bool contains(std::uint32_t inode) const;

 private:
  // Each part sorted by inode with one pair per inode: the parts that the scan's
  // threads found, kept apart rather than copied into one.
  std::vector<Holders> parts_;
};

// Shares one scan between the table calls that come close together.
class OwnerCache {
 public:
  // An owner map for the sockets of a table, named by their inodes: the last
  // one while it is younger than `maxAge` and knows every socket of the new
  // table (or knew, on its own scan, that the socket has no readable owner);
  // otherwise a new scan. Inode 0 needs no owner.
  [[nodiscard]] std::shared_ptr<const OwnerMap> ownersOf(const std::vector<std::uint32_t>& inodes);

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
