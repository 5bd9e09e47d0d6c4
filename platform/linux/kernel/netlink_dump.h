#pragma once

// One netlink dump, for any netlink family (sock_diag, rtnetlink): a request
// on a socket of its own, then the kernel's datagrams one at a time, each
// handed to a pure reader of its bytes that says whether the dump goes on,
// as libmnl's callbacks do.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

struct sockaddr_nl;

namespace iphelper::platform::kernel {

// Whether a datagram's sender address is the kernel's: netlink port 0.
[[nodiscard]] bool fromKernel(const sockaddr_nl& sender, std::size_t senderSize);

// Called before each system call that can make the kernel fill a datagram
// of a dump (the request, each receive), with the most records of the dump,
// counted from its start, that this fill and those before it can reach: a
// read that must not get ahead of another waits there.
using BeforeFill = std::function<void(std::size_t reach)>;

// The reach that BeforeFill is told before a fill: the records handed over
// from the `datagrams` received so far, then up to `mostPerDatagram` in each
// datagram filled and not yet received (of `fills` so far) and in the one
// this fill makes, and one more: the kernel's walk has come to a record past
// those it put in datagrams. The first fill, at the request, reaches
// mostPerDatagram + 1.
[[nodiscard]] constexpr std::size_t fillReach(std::size_t handed, std::size_t fills,
                                              std::size_t datagrams,
                                              std::size_t mostPerDatagram) noexcept {
  return handed + (fills - datagrams + 1) * mostPerDatagram + 1;
}

// What a reader made of one datagram of a dump.
struct DatagramRead {
  bool done = false;      // the dump ended (NLMSG_DONE), or `error`
  int error = 0;          // an errno that ends the dump: the kernel's, or EPROTO for bad bytes
  std::size_t items = 0;  // the records the datagram held
};

// Reads one datagram of a dump: its bytes, and the netlink port id of the
// dump's socket (0: not known). Pure: it only looks at the bytes.
using DatagramReader =
    std::function<DatagramRead(std::span<const std::uint8_t> datagram, std::uint32_t portId)>;

// A dump to make.
struct DumpRequest {
  int protocol = 0;                       // of the netlink socket: NETLINK_SOCK_DIAG...
  std::span<const std::uint8_t> message;  // the request, with NLM_F_DUMP
  std::size_t batchBytes = 0;             // 0: the kernel's own datagram sizes
  std::size_t smallestItem = 0;           // bytes of the smallest record, for `beforeFill`
  BeforeFill beforeFill;                  // where given, called as BeforeFill says
};

// How a dump ended: 0, or the errno that ended it early; `refused` where the
// socket or the request was refused (EPERM, EACCES).
struct DumpEnd {
  int error = 0;
  bool refused = false;
};

// The kernel fills a dump's datagrams to at most this many bytes.
inline constexpr std::size_t largestDumpDatagram = std::size_t{32} * 1024;

// Makes the dump of `request`, handing every datagram from the kernel to
// `read` until it says the dump is done. With `batchBytes` (at least 8 KiB, at
// most largestDumpDatagram less the kernel's overhead), every datagram of the
// dump, the first too, is filled up to about that size, so that the walk stops
// at other records than with the kernel's own sizes.
[[nodiscard]] DumpEnd netlinkDump(const DumpRequest& request, const DatagramReader& read);

}  // namespace iphelper::platform::kernel
