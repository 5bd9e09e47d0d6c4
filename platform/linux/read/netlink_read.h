#pragma once

// Internal: the read of one table by sock_diag, /proc/net where the kernel
// has no diagnostics for a protocol, and the re-reads that look for sockets
// a dump skipped.

#include <cstdint>
#include <functional>

#include "platform/linux/base/socket_source.h"
#include "platform/linux/kernel/sockdiag.h"
#include "platform/linux/kernel/socket_record.h"

namespace iphelper::platform::read {

// How many times a dump that the kernel marks as interrupted is taken again;
// the last one is kept, and searchSkipped looks for what it skipped.
inline constexpr int maxInterruptedDumps = 3;

// Hands each of the `sockets` of one kernel table to `add`: from sock_diag,
// or from /proc/net (the calling thread's) where the kernel has no
// diagnostics for the protocol or the system refuses netlink; where /proc/net
// cannot be read either, the refusal of netlink is the error. `restart` is
// called before a table is read again, to drop what a failed or interrupted
// dump handed over. Every TCP socket is read as two dumps, the listening
// sockets and the rest, each of one of the kernel's hash tables. A dump that
// can have skipped sockets is followed by searchSkipped, which hands `add`
// what it finds. Returns 0 for a whole table, or an errno.
int readTable(const base::SocketSource& source, std::uint8_t family, std::uint8_t protocol,
              kernel::Sockets sockets, const std::function<void(const kernel::SocketRecord&)>& add,
              const std::function<void()>& restart);

}  // namespace iphelper::platform::read
