#pragma once

// Internal: the read of one table by sock_diag, /proc/net where the kernel
// has no diagnostics for a protocol or netlink is refused, and the re-reads
// that look for sockets a dump skipped.

#include <cstdint>
#include <functional>

#include "platform/linux/base/socket_source.h"
#include "platform/linux/kernel/sockdiag.h"
#include "platform/linux/kernel/socket_record.h"
#include "platform/linux/read/table_reader.h"

namespace iphelper::platform::read {

// How many times a dump that the kernel marks as interrupted is taken again;
// the last one is kept, and searchSkipped looks for what it skipped.
inline constexpr int maxInterruptedDumps = 3;

// The read of a table from sock_diag, or from /proc/net (the calling
// thread's) where the kernel has no diagnostics for the protocol or the
// system refuses netlink; where /proc/net cannot be read either, the refusal
// of netlink is the error. Every TCP socket is read as two dumps, the
// listening sockets and the rest, each of one of the kernel's hash tables,
// each with a LaggingRead beside it; a dump that the kernel marks as
// interrupted is taken again (`restart`), up to maxInterruptedDumps times; a
// dump or text that can have skipped sockets is followed by searchSkipped or
// searchSkippedText, which hand `add` what they find. It never answers
// otherWay: every kernel and sandbox leaves it one of the two.
class NetlinkReader final : public TableReader {
 public:
  explicit NetlinkReader(const base::SocketSource& source) : source_(source) {}
  [[nodiscard]] ReadEnd read(const Table& table,
                             const std::function<void(const kernel::SocketRecord&)>& add,
                             const std::function<void()>& restart) const override;
  // As read, the first dump of each of the kernel's tables asking for the
  // sockets' numbers; the sockets that the search or /proc/net finds come
  // without.
  [[nodiscard]] ReadEnd readWithStatistics(const Table& table,
                                           const kernel::EachWithStatistics& add,
                                           const std::function<void()>& restart) const override;

 private:
  [[nodiscard]] ReadEnd readWith(const Table& table,
                                 const std::function<void(const kernel::SocketRecord&)>& add,
                                 const kernel::EachWithStatistics* withStatistics,
                                 const std::function<void()>& restart) const;

  const base::SocketSource& source_;
};

}  // namespace iphelper::platform::read
