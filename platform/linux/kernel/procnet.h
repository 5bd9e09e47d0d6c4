#pragma once

// The kernel's socket tables as the text of /proc/net/tcp, tcp6, udp and udp6:
// the fallback where the kernel has no socket diagnostics for a protocol.

#include <cstddef>
#include <string_view>

#include "platform/linux/kernel/socket_record.h"

namespace iphelper::platform::kernel {

// Appends the sockets of one /proc/net table text to `out`; `ipv6` tells the
// address width. Every field is checked: a line that does not parse fails the
// whole text, which returns false, since a half-read table is no table.
[[nodiscard]] bool parseProcNet(std::string_view text, bool ipv6, SocketRecords& out);

// Reads and parses the calling thread's /proc/net/NAME ("tcp", "tcp6", "udp",
// "udp6"), /proc/thread-self/net/NAME. `error` is
// the errno of a failed read, or EPROTO for text that does not parse.
struct ProcNetResult {
  SocketRecords sockets;
  int error = 0;
  // The text came in more than one read, or in one that may have been full:
  // the kernel resumed its walk by counting sockets from the start, and so
  // may have skipped one (the last, where the second read is empty).
  bool resumed = false;
};
[[nodiscard]] ProcNetResult readProcNet(std::string_view name);

// The kernel writes a read of /proc/net into a buffer of a page (4 KiB or
// more) and ends it at the line that does not fit, no line being longer than
// 256 bytes: a read with fewer bytes than procNetMayBeFullBytes ended where
// the table did.
inline constexpr std::size_t procNetMayBeFullBytes = 4096 - 256;

}  // namespace iphelper::platform::kernel
