#pragma once

// The owners of sockets: sock_diag names each socket by its inode, and only
// /proc/PID/fd tells which processes hold a descriptor of it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/mman.h>

namespace iphelper::platform::kernel {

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

// The socket tables a socket belongs to: `other` for every other kind of
// socket (Unix, netlink, raw...) and for sockets of other network namespaces.
enum class SocketKind : std::uint32_t { other, tcp4, tcp6, udp4, udp6 };

// The kind of socket that sockfs names `protocolName` ("TCP", "UDPv6"...).
[[nodiscard]] SocketKind socketKind(std::string_view protocolName);

// Sockets of one kind that a table has already shown, sorted by inode: the
// scan knows their kind without asking the kernel.
struct KnownSockets {
  SocketKind kind = SocketKind::other;
  std::span<const std::uint32_t> inodes;
};

// Socket inodes, the lowest pid of the processes that hold each, and its kind.
class OwnerMap {
 public:
  // (inode, pid in the low bits and the kind above them): one word for both
  // keeps the map as small as before, and the lowest pid still sorts first.
  using Holder = std::pair<std::uint32_t, std::uint32_t>;
  using Holders = std::vector<Holder, MappedAllocator<Holder>>;
  static constexpr int kindShift = 29;
  [[nodiscard]] static constexpr Holder holder(std::uint32_t inode, std::uint32_t pid,
                                               SocketKind kind) {
    return {inode, pid | (static_cast<std::uint32_t>(kind) << kindShift)};
  }

  OwnerMap() = default;
  // From lists of holders in any order, several pids per inode allowed.
  explicit OwnerMap(std::vector<Holders> parts);
  explicit OwnerMap(Holders holders);

  // One pass over /proc: the socket descriptors of every process that can be
  // read, each with its kind. Processes that vanish or refuse are skipped.
  [[nodiscard]] static OwnerMap scan(KnownSockets known = {});

  // The lowest pid holding `inode`, or 0 when no readable process does.
  [[nodiscard]] std::uint32_t owner(std::uint32_t inode) const;
  [[nodiscard]] bool contains(std::uint32_t inode) const;
  // The held sockets of `kind` that are not in `seen` (sorted), sorted.
  [[nodiscard]] std::vector<std::uint32_t> unseen(SocketKind kind,
                                                  std::span<const std::uint32_t> seen) const;

 private:
  // Each part sorted by inode with one pair per inode: the parts that the scan's
  // threads found, kept apart rather than copied into one.
  std::vector<Holders> parts_;
};

// Shares one scan between the table calls that come close together.
class OwnerCache {
 public:
  // An owner map for the sockets of a table, named by their inodes (sorted, of
  // kind `known.kind`): the last one while it is younger than `maxAge` and
  // knows every socket of the new table (or knew, on its own scan, that the
  // socket has no readable owner); otherwise a new scan. Inode 0 needs no owner.
  [[nodiscard]] std::shared_ptr<const OwnerMap> ownersOf(KnownSockets known);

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
