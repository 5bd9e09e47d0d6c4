#pragma once

// Snapshots of the four endpoint tables, their differences, and the endpoints
// that the system reports as they close.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <iphelper/export.h>
#include <iphelper/iphelper.h>

namespace iphelper {

// The tables of a snapshot, in this order: TCP over IPv4, TCP over IPv6, UDP
// over IPv4, UDP over IPv6.
struct SnapshotTable {
  std::uint8_t protocol;
  std::uint8_t ipVersion;
};
inline constexpr std::array<SnapshotTable, 4> snapshotTables = {
    {{TCP, IPv4}, {TCP, IPv6}, {UDP, IPv4}, {UDP, IPv6}}};

// All four tables, each read once by GetTables, one after the other: every
// endpoint of a table is one that the system held while that table was read,
// with an owner that held it then. The tables are not read at one instant:
// an endpoint that moves between them meanwhile may be in two or in none.
// A table that could not be read is empty and carries its error.
struct Snapshot {
  std::chrono::system_clock::time_point time;  // just before the first table was read
  std::array<Tables, 4> tables;                // in the order of snapshotTables
};

// Where a snapshot takes its time from: the system's clock, or a test's.
using SnapshotClock = std::chrono::system_clock::time_point (*)();

// Reads the four tables with `iph` at `now()`, the system's clock where `now` is null.
[[nodiscard]] IPHELPER_EXPORT Snapshot TakeSnapshot(const IPHelper& iph,
                                                    SnapshotClock now = nullptr);

// What became of an endpoint between two snapshots.
enum class Change : std::uint8_t { Opened, Closed, Changed };

// One change. `entry` is the endpoint as the later snapshot has it (as the
// earlier one had it for Closed); `before` is the earlier one for Changed.
struct EndpointChange {
  Change change = Change::Opened;
  connectionEntry entry;
  connectionEntry before;
};

// True when two entries are the same endpoint: protocol, family, local and
// remote address, port and scope id. State and owner may differ.
[[nodiscard]] IPHELPER_EXPORT bool SameEndpoint(const connectionEntry& a,
                                                const connectionEntry& b) noexcept;

// Orders endpoints by what SameEndpoint compares, so that the same ones stand together.
[[nodiscard]] IPHELPER_EXPORT bool EndpointLess(const connectionEntry& a,
                                                const connectionEntry& b) noexcept;

// The changes from `before` to `after`: endpoints only in `after` opened,
// only in `before` closed, in both with another state or owner changed. A
// table that either snapshot could not read gives no changes. Endpoints that
// share an identity (UDP or listeners bound with SO_REUSEPORT) are paired
// unchanged ones first. Ordered by table, then by endpoint.
[[nodiscard]] IPHELPER_EXPORT std::vector<EndpointChange> Difference(const Snapshot& before,
                                                                     const Snapshot& after);

// The endpoints that the system reports as they close, so that one that
// opens and closes between two snapshots is seen too. Linux reports them
// through the kernel's socket-destroy notifications (to any user; a larger
// buffer for them with CAP_NET_ADMIN); Windows has none. A TCP socket
// without a peer is not reported: the kernel cannot tell a listener from a
// socket that is only bound, and clears the peer of one that it resets on its
// own side. A feed is used by one thread at a time.
class IPHELPER_EXPORT CloseFeed {
 public:
  ~CloseFeed();
  CloseFeed(const CloseFeed&) = delete;
  CloseFeed& operator=(const CloseFeed&) = delete;

  // What Take hands back: the endpoints closed since the feed was opened or
  // last taken from, in the order reported, with owner 0 (the system names
  // none once closed) and state Closed for TCP; `lost` when the system
  // dropped reports because they were not taken soon enough.
  struct Closed {
    std::vector<connectionEntry> endpoints;
    bool lost = false;
    Error err;
  };
  [[nodiscard]] Closed Take();

 private:
  friend struct feedAccess;
  CloseFeed();
  struct Source;
  std::unique_ptr<Source> source_;
};

// The result of OpenCloseFeed: exactly one of the two is present.
struct OpenedFeed {
  std::unique_ptr<CloseFeed> feed;
  Error err;
};

// Subscribes to the reports of closing endpoints of the calling thread's
// network namespace; fails where the system has none or refuses them.
[[nodiscard]] IPHELPER_EXPORT OpenedFeed OpenCloseFeed();

}  // namespace iphelper
