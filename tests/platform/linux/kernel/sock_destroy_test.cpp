// The socket-destroy notifications' decoding, on hand-built datagrams.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/kernel/sock_destroy.h"

namespace iphelper::platform::kernel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Describes one datagram to build. The defaults make a valid TCP over IPv4 report, so a test names
// just the field it changes.
struct Message {
  std::uint16_t type = SOCK_DIAG_BY_FAMILY;
  std::uint8_t family = AF_INET;
  int protocol = IPPROTO_TCP;         // negative: no protocol attribute
  std::size_t payloadCut = 0;         // bytes cut from the record
  std::uint16_t attributeLength = 0;  // another length in the protocol attribute
};

// One notification as the kernel sends it: 10.0.0.1:5000 to 10.0.0.2:80 (or
// fe80::1 to fe80::2 on interface 3), an unknown attribute before the protocol.
Bytes message(const Message& m) {
  inet_diag_msg msg{};
  msg.idiag_family = m.family;
  msg.idiag_state = 7;
  msg.id.idiag_sport = htons(5000);
  msg.id.idiag_dport = htons(80);
  msg.id.idiag_if = 3;
  if (m.family == AF_INET6) {
    msg.id.idiag_src[0] = htonl(0xfe800000);
    msg.id.idiag_src[3] = htonl(1);
    msg.id.idiag_dst[0] = htonl(0xfe800000);
    msg.id.idiag_dst[3] = htonl(2);
  } else {
    // Network order puts the bytes in memory as 10, 0, 0, 1, the order in which text() prints
    // them.
    msg.id.idiag_src[0] = htonl(0x0a000001);
    msg.id.idiag_dst[0] = htonl(0x0a000002);
  }
  // A cut record ends inside inet_diag_msg and gets no attributes, because they would fill the gap
  // and make the record look long enough.
  Bytes payload(sizeof msg - m.payloadCut);
  std::memcpy(payload.data(), &msg, payload.size());
  // Takes the stated length apart from the space used, so a false length can be written without
  // moving anything. One value takes 8 bytes: a 4-byte header, the value and 3 of padding.
  const auto attribute = [&payload](std::uint16_t type, std::uint16_t length, std::uint8_t value) {
    rtattr a{};
    a.rta_len = length;
    a.rta_type = type;
    const std::size_t at = payload.size();
    payload.resize(at + RTA_SPACE(1));
    std::memcpy(payload.data() + at, &a, sizeof a);
    payload[at + RTA_LENGTH(0)] = value;
  };
  if (m.payloadCut == 0) {
    attribute(INET_DIAG_SHUTDOWN, RTA_LENGTH(1), 0);
    if (m.protocol >= 0) {
      // An attributeLength of 0 stands for the correct one, 4 + 1 = 5.
      attribute(INET_DIAG_PROTOCOL, m.attributeLength != 0 ? m.attributeLength : RTA_LENGTH(1),
                static_cast<std::uint8_t>(m.protocol));
    }
  }
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + payload.size());
  header.nlmsg_type = m.type;
  // The buffer is rounded up but nlmsg_len is not: with 3 bytes cut from the 72-byte record the
  // message states 16 + 69 = 85 and takes 88. A parser must round up too, or it would look for the
  // next header 3 bytes early.
  Bytes bytes(NLMSG_ALIGN(header.nlmsg_len));
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + NLMSG_HDRLEN, payload.data(), payload.size());
  return bytes;
}

// Works as one datagram because message() pads each part, so the next header starts aligned.
Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Writes a socket as protocol/version, local, remote and interface, so one string comparison
// covers every field. IPv6 addresses are also printed as decimal bytes with dots: fe80 appears as
// 254.128.
std::string text(const ClosedSocket& s) {
  std::ostringstream t;
  const std::size_t size = s.ipVersion == 6 ? 16 : 4;
  const auto address = [&t, size](const std::array<std::uint8_t, 16>& bytes) {
    for (std::size_t i = 0; i < size; ++i) t << (i == 0 ? "" : ".") << int{bytes[i]};
  };
  t << int{s.protocol} << "/" << int{s.ipVersion} << " ";
  address(s.local);
  t << ":" << s.localPort << " > ";
  address(s.remote);
  t << ":" << s.remotePort << " if " << s.scopeId;
  return t.str();
}

TEST(SocketDestroyReports, DecodeEachMessageAndRefuseBadLengths) {
  const std::string tcp4 = "6/4 10.0.0.1:5000 > 10.0.0.2:80 if 3";
  // Adds 8 bytes where a header needs 16. The report before them is still delivered, although the
  // parse fails.
  const Bytes cutHeader = [] {
    Bytes b = message({});
    b.resize(b.size() + 8);  // a partial header after the message
    return b;
  }();
  const Bytes runsPast = [] {
    Bytes b = message({});
    // On a little-endian machine this is the low byte of the length; 104 becomes 108 without a
    // carry, 4 more than the datagram has.
    b[0] = static_cast<std::uint8_t>(b[0] + 4);  // nlmsg_len beyond the datagram
    return b;
  }();
  // Reports of another protocol, family or type are skipped with success, while a bad length fails
  // the parse. An attribute length of 64 exceeds the 8 bytes left for it.
  const struct Case {
    const char* name;
    Bytes datagram;
    bool ok;
    std::vector<std::string> sockets;
  } cases[] = {
      {"TCP over IPv4", message({}), true, {tcp4}},
      {"UDP over IPv6, after a TCP one",
       joined({message({}), message({.family = AF_INET6, .protocol = IPPROTO_UDP})}),
       true,
       {tcp4,
        "17/6 254.128.0.0.0.0.0.0.0.0.0.0.0.0.0.1:5000 > "
        "254.128.0.0.0.0.0.0.0.0.0.0.0.0.0.2:80 if 3"}},
      {"no protocol attribute", message({.protocol = -1}), true, {}},
      {"another protocol", message({.protocol = IPPROTO_SCTP}), true, {}},
      {"another family", message({.family = AF_UNIX}), true, {}},
      {"another message type", joined({message({.type = NLMSG_NOOP}), message({})}), true, {tcp4}},
      {"a message of a length not aligned, then a report",
       joined({message({.type = NLMSG_NOOP, .payloadCut = 3}), message({})}),
       true,
       {tcp4}},
      {"the empty datagram", {}, true, {}},
      {"a record cut short", joined({message({}), message({.payloadCut = 4})}), false, {tcp4}},
      {"an attribute past its message", message({.attributeLength = 64}), false, {}},
      {"a message past the datagram", runsPast, false, {}},
      {"a partial header at the end", cutHeader, false, {tcp4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ClosedSocket> out;
    EXPECT_EQ(parseDestroyed(c.datagram, out), c.ok);
    std::vector<std::string> got;
    got.reserve(out.size());
    for (const auto& s : out) got.push_back(text(s));
    // Compared after failures too: sockets decoded before the bad message stay in the list.
    EXPECT_EQ(got, c.sockets);
  }
}

// A take reads every datagram that has arrived: a signal does not end it, the
// kernel's ENOBUFS (reports dropped for want of room) is reported as lost and
// the take goes on, a datagram that does not parse is lost too, and another
// error ends the take with it.
TEST(SocketDestroyReports, ATakeReportsWhatTheKernelDroppedAndGoesOn) {
  // The answer when no more datagrams wait; it ends a take without an error.
  constexpr long none = -EAGAIN;
  const Bytes report = message({});
  const Bytes broken = message({.attributeLength = 64});
  // An answer of 0 stands for a datagram from another sender: it is passed over and neither ends
  // the take nor counts as lost. After EBADF the report already taken is kept and the error comes
  // back positive.
  const struct Case {
    const char* name;
    std::vector<std::variant<long, Bytes>> received;  // an answer of recvfrom, or a datagram
    bool lost;
    int error;
    std::size_t sockets;
  } cases[] = {
      {"two reports", {report, report, none}, false, 0, 2},
      {"nothing", {none}, false, 0, 0},
      {"reports dropped before one came", {-ENOBUFS, report, none}, true, 0, 1},
      {"reports dropped after one came", {report, -ENOBUFS, none}, true, 0, 1},
      {"a signal between two", {report, -EINTR, report, none}, false, 0, 2},
      {"a datagram that is not the kernel's", {0L, report, none}, false, 0, 1},
      {"a report that does not parse", {broken, report, none}, true, 0, 1},
      {"the receive fails", {report, -EBADF}, false, EBADF, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t next = 0;
    // Must be larger than any datagram used here, since the reader copies without a check.
    std::vector<std::uint8_t> buffer(4096);
    std::vector<ClosedSocket> out;
    const DestroyedTaken taken = takeDestroyed(
        [&](std::span<std::uint8_t> into) -> long {
          // A read beyond the script returns an error that no case expects, so a take that goes on
          // too long fails the error check.
          if (next == c.received.size()) return -EDEADLK;  // asked once more than it should be
          const auto& answer = c.received[next++];
          if (const long* code = std::get_if<long>(&answer)) return *code;
          const auto& datagram = std::get<Bytes>(answer);
          std::copy(datagram.begin(), datagram.end(), into.begin());
          return static_cast<long>(datagram.size());
        },
        buffer, out);
    // Shows that the take did not stop early: each answer in the script was asked for.
    EXPECT_EQ(next, c.received.size());
    EXPECT_EQ(taken.lost, c.lost);
    EXPECT_EQ(taken.error, c.error);
    EXPECT_EQ(out.size(), c.sockets);
  }
}

}  // namespace
}  // namespace iphelper::platform::kernel
