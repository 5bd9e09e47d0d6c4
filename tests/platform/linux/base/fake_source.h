#pragma once

// A stand-in for the kernel's socket tables and the owner scan: answers from
// a script, counts what it was asked, and fails or throws as told; and the
// sockets the tests give it.

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <new>
#include <string_view>
#include <vector>

#include "platform/linux/base/socket_source.h"
#include "platform/linux/read/skip_search.h"

namespace iphelper::platform::fakes {

using base::OwnerMap;
using base::ScanResult;
using kernel::DumpResult;
using kernel::ProcNetResult;
using kernel::SocketRecord;
using kernel::SocketRecords;
using kernel::Sockets;

// A count of calls that threads of the library may make at once; copied, it
// starts again from the copy's value.
class Calls {
 public:
  Calls() = default;
  Calls(const Calls& other) : n_(other.n_.load()) {}
  Calls& operator=(const Calls& other) {
    n_ = other.n_.load();
    return *this;
  }
  int operator++() { return ++n_; }
  operator int() const {
    return n_.load();
  }  // NOLINT(google-explicit-constructor): read as a number

 private:
  std::atomic<int> n_{0};
};

struct FakeSource : base::SocketSource {
  SocketRecords dumped;  // every dump hands those it takes over, then ends with dumpError
  int dumpError = 0;
  bool refused = false;           // the netlink socket refused, with dumpError
  SocketRecords fromSecondDump;   // added by every dump after the first of the same sockets
  SocketRecords onlyInFirstDump;  // added by the first dump of the same sockets alone
  int interruptedDumps = 0;       // the first ones are marked interrupted
  bool inParts = false;           // every dump of any socket says the kernel resumed its walk
  bool churns = false;  // every dump shows a listener on a port of its own, 60000 + dumps of it
  SocketRecords procNetSockets;
  int procNetError = 0;
  SocketRecords procNetFromSecondRead;  // added by every read of /proc/net after the first
  bool procNetInPieces = false;         // every read of /proc/net came in more than one
  OwnerMap::Holders holders;  // who holds which socket: the scan's answer and stillHeld's truth
  int scanError = 0;
  std::uint64_t networkId = 1;                  // the calling thread's namespace
  std::uint32_t buckets = 0;                    // of its TCP established table; 0 unknown
  bool dumpThrows = false, scanThrows = false;  // std::bad_alloc
  mutable Calls dumps, procNetReads, scans, checks;
  mutable std::array<Calls, 3> dumpsOf;    // by Sockets
  mutable std::size_t checkedHolders = 0;  // of every check
  // What a dump with statistics hands with each socket, by inode (none for
  // the others); and what each look-up of one connection finds.
  std::map<std::uint32_t, kernel::SocketStatistics> numbersOf;
  kernel::FoundConnection found{{}, {}, ENOENT};
  mutable Calls dumpsWithStatistics;
  mutable std::vector<SocketRecord> lookedUp;  // the ends of each look-up, by one thread

  DumpResult dumpWithStatistics(std::uint8_t family, std::uint8_t protocol, Sockets taken,
                                const kernel::EachWithStatistics& each) const override {
    ++dumpsWithStatistics;
    return dump(family, protocol, taken, [&](const SocketRecord& s) {
      const auto numbers = numbersOf.find(s.inode);
      each(s, numbers != numbersOf.end() ? numbers->second : kernel::SocketStatistics{});
    });
  }
  kernel::FoundConnection findConnection(const SocketRecord& ends) const override {
    lookedUp.push_back(ends);
    return found;
  }

  DumpResult dump(std::uint8_t family, std::uint8_t, Sockets taken,
                  const std::function<void(const SocketRecord&)>& each) const override {
    const int call = ++dumps;
    const int ofThese = ++dumpsOf[static_cast<std::size_t>(taken)];
    if (dumpThrows) throw std::bad_alloc();
    bool any = false;
    auto hand = [&](const SocketRecords& sockets) {
      for (const auto& s : sockets) {
        if (s.family != family || !kernel::takes(taken, s.state)) continue;
        any = true;
        each(s);
      }
    };
    hand(dumped);
    if (ofThese > 1) hand(fromSecondDump);
    if (ofThese == 1) hand(onlyInFirstDump);
    if (churns) {
      SocketRecord fresh;
      fresh.family = AF_INET;
      fresh.local = {127, 0, 0, 1};
      fresh.localPort = static_cast<std::uint16_t>(60000 + ofThese);
      fresh.state = 10;  // listening
      fresh.inode = static_cast<std::uint32_t>(70000 + ofThese);
      hand({fresh});
    }
    return {dumpError, refused, call <= interruptedDumps, inParts && any};
  }
  ProcNetResult procNet(std::string_view) const override {
    const int call = ++procNetReads;
    ProcNetResult text{procNetSockets, procNetError, procNetInPieces};
    if (call > 1) {
      text.sockets.insert(text.sockets.end(), procNetFromSecondRead.begin(),
                          procNetFromSecondRead.end());
    }
    return text;
  }
  ScanResult scanOwners() const override {
    ++scans;
    if (scanThrows) throw std::bad_alloc();
    if (scanError != 0) return {{}, scanError};
    return {OwnerMap(holders), 0};
  }
  bool stillHeld(std::span<const OwnerMap::Holder> held) const override {
    ++checks;
    checkedHolders += held.size();
    return std::all_of(held.begin(), held.end(), [this](const OwnerMap::Holder& h) {
      return std::any_of(holders.begin(), holders.end(), [&](const OwnerMap::Holder& truth) {
        return truth.inode == h.inode && truth.pid == h.pid && truth.descriptor == h.descriptor;
      });
    });
  }
  std::uint64_t network() const override { return networkId; }
  std::uint32_t establishedBuckets() const override { return buckets; }
};

// A socket on 127.0.0.1; its remote end, when it has one, on 127.0.0.2.
inline SocketRecord socket4(std::uint16_t port, std::uint8_t state, std::uint32_t inode,
                            std::uint16_t remotePort = 0) {
  SocketRecord s;
  s.family = AF_INET;
  s.local = {127, 0, 0, 1};
  s.remote = {127, 0, 0, static_cast<std::uint8_t>(remotePort ? 2 : 0)};
  s.localPort = port;
  s.remotePort = remotePort;
  s.state = state;
  s.inode = inode;
  return s;
}

// A table long enough that the reads after the first come in parts, whose
// reads after the first show one socket more (inode partedSkipped).
constexpr std::uint32_t partedSkipped = 900000;
inline void fillForPartedReads(FakeSource& fake) {
  for (std::uint32_t i = 0; i < read::maxParts * read::socketsPerPart; ++i) {
    fake.dumped.push_back(
        socket4(static_cast<std::uint16_t>(1 + i % 60000), kernel::tcpListen, i + 1));
  }
  fake.inParts = true;
  fake.fromSecondDump = {socket4(61000, kernel::tcpListen, partedSkipped)};
}

}  // namespace iphelper::platform::fakes
