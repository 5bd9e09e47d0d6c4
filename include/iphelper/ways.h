#pragma once

// How the system's IP Helper library has made this process's table calls:
// which way each read its table and found its owners. Linux's own library
// reads by netlink and /proc, or by the kernel's BPF iterators, which it
// loads once a process asks again for a table it asked for before (a caller
// that stays: a watch, an exporter, a poller); Windows' has one way and
// keeps no such record.

#include <cstdint>
#include <string>
#include <string_view>

#include <iphelper/error.h>
#include <iphelper/export.h>

namespace iphelper {

// Where the kernel iterators of Linux's library are in this process.
enum class IteratorState : std::uint8_t {
  Off,        // IPHELPER_ITERATORS=never: every call reads the netlink and /proc way
  NotLoaded,  // not yet asked for (a one-shot caller), or at the first call with
              // IPHELPER_ITERATORS=now
  Loading,    // on a thread of the library's own; calls read the netlink and /proc way meanwhile
  Loaded,     // calls read by them where they serve and cost less
  Refused,    // the load, or a read by them, failed (Reason says why): every call reads
              // the netlink and /proc way, with the same answers
};

// The text of a state: "off", "not loaded", "loading", "loaded", "refused".
[[nodiscard]] IPHELPER_EXPORT std::string_view StateName(IteratorState state) noexcept;

// How the process's table calls have been made, counted since it started
// (since the fork, in a forked child).
struct Ways {
  IteratorState iterators = IteratorState::NotLoaded;
  std::string reason;  // why Refused; empty otherwise
  // What the loaded iterators serve, where they loaded: their tables need a
  // kernel whose iterators resume by socket cookie (UDP 6.16, TCP 6.17) and,
  // for TCP's, carry the fix of request sockets (7.2); the owners 6.2.
  bool tcpTables = false;
  bool udpTables = false;
  bool owners = false;
  std::uint64_t tablesByNetlink = 0;    // tables read by netlink or /proc/net
  std::uint64_t tablesByIterators = 0;  // by iter/tcp or iter/udp
  std::uint64_t ownersByScan = 0;       // owners found by /proc (a scan, or a check of a scan's)
  std::uint64_t ownersByIterators = 0;  // by iter/task_file
  // The system's library keeps no such record (Windows' iphlpapi.dll): then
  // all else is as above.
  Error err;
};

}  // namespace iphelper
