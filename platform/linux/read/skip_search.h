#pragma once

// Internal: the search for sockets that a dump skipped. The kernel resumes a
// dump that stopped inside a hash bucket (a full datagram, or a pause in a
// long bucket of the established table) by counting sockets from the head of
// that bucket; when one before the stopping place leaves meanwhile, the dump
// skips the socket after it, which stayed. The socket that left was shown by
// that read and is gone from any read after it, so a read that a second one
// matches socket for socket skipped nothing; where they differ, more reads,
// each with batches that end at other sockets, show what the earlier ones
// skipped. No holder of a socket is needed: this finds TIME_WAIT sockets and
// sockets of processes that the caller may not read.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/linux/base/socket_source.h"
#include "platform/linux/kernel/sockdiag.h"
#include "platform/linux/kernel/socket_record.h"

namespace iphelper::platform::read {

// The receive sizes of the reads after the first, one each: none is a
// multiple of another or of the first read's, so their batches end at other
// sockets.
inline constexpr std::array<std::size_t, 3> rereadBatchBytes{24 * 1024 + 256, 28 * 1024 + 512,
                                                             20 * 1024 + 768};

// The kernel hands the sockets of one bucket of the established table over in
// runs of this many (SKARR_SZ in inet_diag.c), letting the bucket go between
// runs: a TCP read with more sockets outside the listening table than this can
// have resumed within one datagram.
inline constexpr std::size_t establishedRun = 16;

// What identifies a socket across reads: its local port and inode, or for a
// socket without an inode (TIME_WAIT, a connection request) its local port,
// family, state, addresses and remote port.
struct SocketIdentity {
  std::uint16_t localPort = 0;
  std::uint32_t inode = 0;
  std::uint8_t family = 0;
  std::uint8_t state = 0;
  std::uint16_t remotePort = 0;
  std::array<std::uint8_t, 16> local{};
  std::array<std::uint8_t, 16> remote{};

  friend bool operator==(const SocketIdentity&, const SocketIdentity&) = default;
  friend bool operator<(const SocketIdentity& a, const SocketIdentity& b) {
    return std::tie(a.localPort, a.inode, a.family, a.state, a.remotePort, a.local, a.remote) <
           std::tie(b.localPort, b.inode, b.family, b.state, b.remotePort, b.local, b.remote);
  }
};

[[nodiscard]] SocketIdentity identityOf(const kernel::SocketRecord& s);

// The sockets that one read showed, in the order it showed them, and whether
// it can have skipped any.
class ReadSockets {
 public:
  void add(const kernel::SocketRecord& s);
  // Adds a socket by its identity alone.
  void add(const SocketIdentity& id);
  // After the read of `protocol`: resumed as the dump says; a TCP read also
  // counts as resumed past establishedRun sockets that do not listen.
  void finish(const kernel::DumpResult& result, std::uint8_t protocol);

  [[nodiscard]] bool mayHaveSkipped() const noexcept { return resumed_; }
  // The sockets in the order the read showed them, or sorted once sort has run.
  [[nodiscard]] std::span<const SocketIdentity> ids() const noexcept { return ids_; }
  [[nodiscard]] bool sorted() const noexcept { return sorted_; }
  // Sorts, so that contains can look up.
  void sort();
  // After sort.
  [[nodiscard]] bool contains(const SocketIdentity& id) const;
  // Adds what `more` has that this lacks, and sorts.
  void merge(std::vector<SocketIdentity> more);

 private:
  std::vector<SocketIdentity> ids_;
  std::size_t notListening_ = 0;
  bool resumed_ = false;
  bool sorted_ = false;
};

// The search's decisions, pure, each on what reads showed:

// Whether two reads showed the same sockets, in whatever order: then the
// later one skipped nothing that the earlier did not show, and no socket left
// between them (whose leaving could have made it skip one). A read that only
// lost sockets, at its end or anywhere, is no agreement. Sorts both where
// their orders differ.
[[nodiscard]] bool sameSockets(ReadSockets& before, ReadSockets& now);

// Whether `records` are the sockets of `ids`, in the same order.
[[nodiscard]] bool sameInOrder(std::span<const SocketIdentity> ids,
                               std::span<const kernel::SocketRecord> records);

// The places in `records` of the sockets that `shown` (sorted) lacks, each
// once, the first place it came, in the order they came.
[[nodiscard]] std::vector<std::size_t> newSockets(const ReadSockets& shown,
                                                  std::span<const kernel::SocketRecord> records);

// Whether the search of /proc/net reads again after a read that was `same`
// as the one before it (sameSockets) and came `resumed`
// (ProcNetResult::resumed): only a read that can have skipped and that
// differs from the one before it leaves a socket to look for.
[[nodiscard]] constexpr bool textReadsAgain(bool same, bool resumed) noexcept {
  return !same && resumed;
}

// A read of a table after the first, made beside it on a thread of its own
// and kept behind it: the kernel never fills a datagram of this read that can
// reach further, counted from the start, than the sockets the first read has
// received, and the first read's own walk is a filled datagram beyond those.
// So this read comes to each hash bucket only after the first read has
// resumed past it, as a read made after the first would, unless more sockets
// than a datagram holds leave from between the two meanwhile (each lets this
// read's count reach one socket further): where the two show the same sockets
// in the same order, the first skipped nothing; where they differ, this one is
// the search's first read after the first. Started once the first read has
// more sockets than one datagram holds (mostSocketsPerDatagram: it resumed,
// and can have skipped); without a thread to be had, there is none.
class LaggingRead {
 public:
  LaggingRead(const base::SocketSource& source, std::uint8_t family, std::uint8_t protocol,
              kernel::Sockets sockets);
  ~LaggingRead();
  LaggingRead(const LaggingRead&) = delete;
  LaggingRead& operator=(const LaggingRead&) = delete;

  // From the first read: it has received `count` sockets, one after another.
  void received(std::size_t count);
  // The first read is over: waits for this one to end. Its sockets, in the
  // order they came, where it ran and read the whole table; else null.
  [[nodiscard]] const kernel::SocketRecords* finish();

 private:
  void run() noexcept;
  void waitFor(std::size_t reach) const;

  const base::SocketSource& source_;
  const std::uint8_t family_, protocol_;
  const kernel::Sockets sockets_;
  std::atomic<std::size_t> leader_{0};  // the first read's count; SIZE_MAX once it is over
  mutable std::atomic<std::size_t> wanted_{SIZE_MAX};  // the count this one waits for
  kernel::SocketRecords read_;
  bool whole_ = false;
  std::thread thread_;  // last: it runs on the members above
};

// How many reads the search makes at most after the first.
inline constexpr int maxRereads = static_cast<int>(rereadBatchBytes.size());

// A read after the first is made in parts that run at once, each a dump of
// the sockets of one range of local ports: one part for every this many
// sockets of the first read, at most maxParts.
inline constexpr std::size_t socketsPerPart = std::size_t{4} * 1024;
inline constexpr std::size_t maxParts = 4;

// Ranges of local ports that cover every port, one after another, each with
// about as many of `ports` (the local ports of a read's sockets) as the
// others: `parts` of them, or fewer where a port has too many sockets to
// share. Sorts `ports`.
[[nodiscard]] std::vector<kernel::PortRange> splitPorts(std::vector<std::uint16_t> ports,
                                                        std::size_t parts);

// After a first read of (family, protocol, sockets) that showed `first` and
// can have skipped: nothing more where `lagging` (a LaggingRead's sockets, or null)
// shows the same sockets in the same order. Else the search hands `add` each
// socket that no read before showed, once: `lagging`'s first, as the first
// read after the first (its receive size is rereadBatchBytes[0]); then it
// reads again with the receive sizes not yet used, until a read shows the
// same sockets as the read before it, at most maxRereads reads in all. A
// failed read ends the search, keeping what was found. Returns the number of
// reads after the first, `lagging` among them.
int searchSkipped(const base::SocketSource& source, std::uint8_t family, std::uint8_t protocol,
                  kernel::Sockets sockets, ReadSockets& first,
                  const std::function<void(const kernel::SocketRecord&)>& add,
                  const kernel::SocketRecords* lagging = nullptr);

// After a read of /proc/net/NAME that showed `first` and can have skipped
// (ProcNetResult::resumed): reads it again until a read shows the same
// sockets as the read before it or cannot have skipped, at most maxRereads
// times, and hands `add`
// each socket that no read before showed, once. A failed read ends the
// search, keeping what was found. Returns the number of reads made.
int searchSkippedText(const base::SocketSource& source, std::string_view name,
                      const kernel::SocketRecords& first,
                      const std::function<void(const kernel::SocketRecord&)>& add);

}  // namespace iphelper::platform::read
