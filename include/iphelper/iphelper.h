#pragma once

// iphelper: the machine's TCP and UDP endpoint tables, IPv4 and IPv6, each
// endpoint with its addresses, ports and owning process id.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <iphelper/error.h>
#include <iphelper/export.h>
#include <iphelper/owner.h>
#include <iphelper/tcp_state.h>
#include <iphelper/ways.h>

namespace iphelper {

// Transport protocols and IP versions that GetTables takes.
inline constexpr std::uint8_t TCP = 6;
inline constexpr std::uint8_t UDP = 17;
inline constexpr std::uint8_t IPv4 = 4;
inline constexpr std::uint8_t IPv6 = 6;

// The name of a TCP state without prefix ("ESTABLISHED", "TIME_WAIT"); empty
// for None and for any number outside TcpState.
[[nodiscard]] IPHELPER_EXPORT std::string_view StateName(TcpState state) noexcept;

// An IP address value: 4 bytes (IPv4), 16 bytes (IPv6) in network order, or
// empty where there is no address. Ordered by size, then bytes.
class IPHELPER_EXPORT ipAddress {
 public:
  static constexpr std::size_t maxSize = 16;

  ipAddress() = default;
  // The first `size` bytes of `bytes`; `size` is at most maxSize.
  ipAddress(const std::uint8_t* bytes, std::size_t size) noexcept;

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  // The address text: "<nil>" when empty, dotted decimal for IPv4 and
  // IPv4-mapped IPv6, shortest lowercase IPv6 text without brackets, and "?"
  // with hexadecimal bytes for any other length.
  [[nodiscard]] std::string String() const;
  // True for a 16-byte address ::ffff:a.b.c.d, the form an IPv6 socket gives
  // an IPv4 peer; String writes it as a.b.c.d.
  [[nodiscard]] bool IsIPv4Mapped() const noexcept;

  friend bool operator==(const ipAddress&, const ipAddress&) = default;
  friend std::strong_ordering operator<=>(const ipAddress& a, const ipAddress& b) noexcept {
    if (a.size_ != b.size_) return a.size_ <=> b.size_;
    return a.bytes_ <=> b.bytes_;
  }

 private:
  std::array<std::uint8_t, maxSize> bytes_{};
  std::uint8_t size_ = 0;
};

// One endpoint of a table, read-only.
class IPHELPER_EXPORT connectionEntry {
 public:
  // "PID=%d %s:%d <> %s:%d" with pid, local address and port, remote address
  // and port; an endpoint without a remote side reads "<nil>:0" there.
  [[nodiscard]] std::string String() const;

  // The owning process id, 0 where the system names none.
  [[nodiscard]] std::int64_t Pid() const noexcept { return pid; }
  [[nodiscard]] const ipAddress& LocalIP() const noexcept { return localIP; }
  [[nodiscard]] std::uint16_t LocalPort() const noexcept { return localPort; }
  // Empty, and port 0, for listeners and UDP endpoints without a peer.
  [[nodiscard]] const ipAddress& RemoteIP() const noexcept { return remoteIP; }
  [[nodiscard]] std::uint16_t RemotePort() const noexcept { return remotePort; }
  // The TCP state as the table gave it; None for UDP.
  [[nodiscard]] TcpState State() const noexcept { return state; }
  // The IPv6 rows' scope ids; 0 for IPv4 and UDP's remote side.
  [[nodiscard]] std::uint32_t LocalScopeId() const noexcept { return localScopeId; }
  [[nodiscard]] std::uint32_t RemoteScopeId() const noexcept { return remoteScopeId; }
  // TCP or UDP.
  [[nodiscard]] std::uint8_t Protocol() const noexcept { return protocol; }

  friend bool operator==(const connectionEntry&, const connectionEntry&) = default;
  friend auto operator<=>(const connectionEntry&, const connectionEntry&) = default;

 private:
  friend struct entryAccess;
  std::int64_t pid = 0;
  ipAddress localIP;
  ipAddress remoteIP;
  std::uint8_t protocol = 0;
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;
  TcpState state = TcpState::None;
  std::uint32_t localScopeId = 0;
  std::uint32_t remoteScopeId = 0;
};

// The result of GetTables: with an error, both lists are empty.
struct Tables {
  std::vector<connectionEntry> connections;  // TCP endpoints not listening
  std::vector<connectionEntry> listeners;    // listening TCP endpoints, every UDP endpoint
  Error err;
};

// A handle on the system's IP Helper library. A default-constructed handle is
// not valid: GetTables refuses it. A handle made by New is read-only and may be
// queried from several threads at once.
class IPHELPER_EXPORT IPHelper {
 public:
  IPHelper();
  ~IPHelper();
  IPHelper(const IPHelper&) = delete;
  IPHelper& operator=(const IPHelper&) = delete;

  // The whole endpoint table of `protocol` (TCP or UDP) over `ipVersion`
  // (IPv4 or IPv6), split into connections and listeners in the system's order.
  // The table is the one the system holds during the call, in the calling
  // thread's network namespace on Linux; each pid holds its socket during the
  // call (the lowest pid found, where several do: on Linux, the lowest at a
  // scan of /proc at most ten seconds old), and 0 only where no process the
  // caller may read holds it.
  // An ipVersion other than IPv4 and IPv6 is refused with "invalid protocol"
  // before any table call; a protocol other than TCP and UDP then gives two
  // empty lists and no error, with no table call made. The
  // table buffer starts at 4096 bytes and grows to the size that the table
  // call asks for, so that a table of any size is read whole. A failed table
  // call gives "unexpected error: " and the system error text of the code in
  // the call's result word; a table whose entry count announces more rows
  // than its buffer holds is an error of the same form, never a partial list.
  [[nodiscard]] Tables GetTables(std::uint8_t protocol, std::uint8_t ipVersion) const;

  // GetTables, but a connected UDP socket keeps its peer (RemoteIP, RemotePort)
  // and is in `connections`, where the system's library gives UDP peers (the
  // Linux one does; Windows' has none: there it is GetTables).
  [[nodiscard]] Tables GetTablesWithPeers(std::uint8_t protocol, std::uint8_t ipVersion) const;

  // How the system's library has made this process's table calls, from its
  // own record (Linux's; Windows' has none: an error); the handle's
  // validity flag as for GetTables.
  [[nodiscard]] Ways WaysTaken() const;

 private:
  friend struct handleAccess;
  friend struct namespaceAccess;
  friend struct statisticsAccess;
  struct Library;  // the library, its entry points and the validity flag
  std::unique_ptr<Library> library_;
};

// The result of New: exactly one of the two is present.
struct Opened {
  std::unique_ptr<IPHelper> iph;
  Error err;
};

// Loads iphlpapi.dll from the system directory and resolves its six entry
// points; the first that cannot be resolved is named in the error.
[[nodiscard]] IPHELPER_EXPORT Opened New();

}  // namespace iphelper
