#pragma once

// The owners of sockets, as the scan of /proc found them: a pure map from
// socket inodes to the lowest pid holding each, with the socket's kind.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/linux/writer/mapped_allocator.h"

namespace iphelper::platform::kernel {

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

// Socket inodes, the lowest pid of the processes that hold each, its kind,
// and the descriptor number that pid holds it by (so that a later call can
// tell, with one readlink, whether it still does).
class OwnerMap {
 public:
  static constexpr int kindShift = 29;
  static constexpr std::uint32_t pidMask = (1u << kindShift) - 1;
  // One socket descriptor of one process: the pid in the low bits of
  // `pidAndKind` and the kind above them keeps the map small.
  struct Holder {
    std::uint32_t inode = 0;
    std::uint32_t pidAndKind = 0;
    std::uint32_t descriptor = 0;
    [[nodiscard]] constexpr std::uint32_t pid() const { return pidAndKind & pidMask; }
    [[nodiscard]] constexpr SocketKind kind() const {
      return static_cast<SocketKind>(pidAndKind >> kindShift);
    }
    friend constexpr bool operator==(const Holder&, const Holder&) = default;
  };
  using Holders = std::vector<Holder, MappedAllocator<Holder>>;
  [[nodiscard]] static constexpr Holder holder(std::uint32_t inode, std::uint32_t pid,
                                               SocketKind kind, std::uint32_t descriptor = 0) {
    return {inode, pid | (static_cast<std::uint32_t>(kind) << kindShift), descriptor};
  }

  OwnerMap() = default;
  // From lists of holders in any order, several pids per inode allowed.
  explicit OwnerMap(Holders holders);
  // From parts that are each settled already (see settle), as the scan's
  // threads leave them: merged into one.
  explicit OwnerMap(std::vector<Holders> settledParts);

  // Sorts holders by inode and pid and keeps one holder per inode: the lowest
  // pid, with the kind that any of its holders found (a process of another
  // network namespace holds a socket as `other`).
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
  // The held sockets of `kind` that are not in `seen` (sorted), sorted.
  [[nodiscard]] std::vector<std::uint32_t> unseen(SocketKind kind,
                                                  std::span<const std::uint32_t> seen) const;

 private:
  Holders holders_;  // sorted by inode, one per inode
};

}  // namespace iphelper::platform::kernel
