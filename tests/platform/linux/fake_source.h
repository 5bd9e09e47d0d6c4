#pragma once

// A stand-in for the kernel's socket tables and the owner scan: answers from
// a script, counts what it was asked, and fails or throws as told.

#include <sys/socket.h>

#include <cerrno>
#include <new>
#include <string_view>

#include "platform/linux/socket_source.h"

namespace iphelper::platform::kernel::fakes {

struct FakeSource final : SocketSource {
  SocketRecords dumped;  // every dump hands those of its family over, then ends with dumpError
  int dumpError = 0;
  bool refused = false;          // the netlink socket refused, with dumpError
  SocketRecords fromSecondDump;  // added by every dump after the first
  int interruptedDumps = 0;      // the first ones are marked interrupted
  bool inParts = false;          // every dump says the kernel resumed its walk
  bool churns = false;           // every dump shows a listener on a port of its own, 60000 + dumps
  SocketRecords procNetSockets;
  int procNetError = 0;
  OwnerMap::Holders holders;  // the scan's answer: the owners of sockets
  int scanError = 0;
  bool dumpThrows = false, scanThrows = false;  // std::bad_alloc
  bool refusesBothFamilies = false;             // a dump of AF_UNSPEC fails with EINVAL
  mutable int dumps = 0, procNetReads = 0, scans = 0;

  DumpResult dump(std::uint8_t family, std::uint8_t,
                  const std::function<void(const SocketRecord&)>& each) const override {
    ++dumps;
    if (dumpThrows) throw std::bad_alloc();
    if (family == AF_UNSPEC && refusesBothFamilies) return {EINVAL};
    auto hand = [&](const SocketRecords& sockets) {
      for (const auto& s : sockets) {
        if (family == AF_UNSPEC || s.family == family) each(s);
      }
    };
    hand(dumped);
    if (dumps > 1) hand(fromSecondDump);
    if (churns) {
      SocketRecord fresh;
      fresh.family = AF_INET;
      fresh.local = {127, 0, 0, 1};
      fresh.localPort = static_cast<std::uint16_t>(60000 + dumps);
      fresh.state = 10;  // listening
      fresh.inode = static_cast<std::uint32_t>(70000 + dumps);
      hand({fresh});
    }
    return {dumpError, refused, dumps <= interruptedDumps, inParts};
  }
  ProcNetResult procNet(std::string_view) const override {
    ++procNetReads;
    return {procNetSockets, procNetError};
  }
  ScanResult scanOwners(const LaterKnown&) const override {
    ++scans;
    if (scanThrows) throw std::bad_alloc();
    if (scanError != 0) return {{}, scanError};
    return {OwnerMap(holders), 0};
  }
};

}  // namespace iphelper::platform::kernel::fakes
