// The kernel's replies and texts parsed from hand-made bytes.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/kernel/dirents.h"
#include "platform/linux/kernel/netlink_dump.h"
#include "platform/linux/kernel/path_buffer.h"
#include "platform/linux/kernel/procnet.h"
#include "platform/linux/kernel/sockdiag.h"

namespace iphelper::platform::kernel {
namespace {

// A datagram of netlink messages built by hand.
class Datagram {
 public:
  // Copies as many address bytes as src holds, 4 for IPv4 or 16 for IPv6, and leaves the rest
  // zero. More than 16 would run past idiag_src. The remote port 80 and interface 3 are fixed, so
  // tests can expect them.
  Datagram& socket(std::uint32_t seq, std::uint8_t family, std::uint8_t state,
                   std::vector<std::uint8_t> src, std::uint16_t sport, std::uint32_t inode) {
    inet_diag_msg msg{};
    msg.idiag_family = family;
    msg.idiag_state = state;
    std::memcpy(msg.id.idiag_src, src.data(), src.size());
    msg.id.idiag_sport = htons(sport);
    msg.id.idiag_dport = htons(80);
    msg.id.idiag_if = 3;
    msg.idiag_inode = inode;
    return message(SOCK_DIAG_BY_FAMILY, seq, &msg, sizeof msg);
  }
  // Ends a dump: the payload is the int status that the kernel sends with NLMSG_DONE, here 0.
  Datagram& done(std::uint32_t seq) {
    int zero = 0;
    return message(NLMSG_DONE, seq, &zero, sizeof zero);
  }
  // Takes a positive errno and stores it negated, as the kernel does; 0 makes a plain
  // acknowledgement.
  Datagram& error(std::uint32_t seq, int error) {
    nlmsgerr err{};
    err.error = -error;
    return message(NLMSG_ERROR, seq, &err, sizeof err);
  }
  // Appends one message and returns the object so that calls chain. nlmsg_len leaves out the
  // trailing padding while the buffer grows by the padded size, so the next header starts on a
  // 4-byte boundary. The current flags and pid are copied here, so they must be set before the
  // call.
  Datagram& message(std::uint16_t type, std::uint32_t seq, const void* payload, std::size_t size) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(size));
    header.nlmsg_type = type;
    header.nlmsg_seq = seq;
    header.nlmsg_flags = flags;
    header.nlmsg_pid = pid;
    const std::size_t at = bytes.size();
    bytes.resize(at + NLMSG_SPACE(size));
    std::memcpy(bytes.data() + at, &header, sizeof header);
    std::memcpy(bytes.data() + at + NLMSG_HDRLEN, payload, size);
    return *this;
  }
  std::vector<std::uint8_t> bytes;
  std::uint16_t flags = NLM_F_MULTI;  // of the messages added from now on
  // The port id written to messages added from now on; the parser accepts 0 whatever port it
  // expects.
  std::uint32_t pid = 0;
};

// The port id that the parser is told is its own; a message that carries another nonzero one is
// refused.
constexpr std::uint32_t ownPort = 4711;

TEST(SockDiag, ParsesSocketsUntilDone) {
  Datagram d;
  d.socket(7, AF_INET, 10, {127, 0, 0, 1}, 22, 1001)
      .socket(7, AF_INET6, 1, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443, 1002);
  // Both datagrams go into this one list, since a dump spans several of them: the parser adds to
  // what is there, and done stays false until NLMSG_DONE arrives.
  SocketRecords out;
  auto progress = parseSockDiag(d.bytes, 7, ownPort, out);
  EXPECT_FALSE(progress.done);
  EXPECT_EQ(progress.error, 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].local[0], 127);
  EXPECT_EQ(out[0].local[3], 1);
  EXPECT_EQ(out[0].localPort, 22);
  EXPECT_EQ(out[0].remotePort, 80);
  // The 10 given to socket() is the kernel's number for a listening TCP socket.
  EXPECT_EQ(out[0].state, tcpListen);
  EXPECT_EQ(out[0].inode, 1001u);
  EXPECT_EQ(out[1].local[0], 0xfe);
  EXPECT_EQ(out[1].local[15], 1);
  EXPECT_EQ(out[1].interface, 3u);

  Datagram end;
  end.done(7);
  progress = parseSockDiag(end.bytes, 7, ownPort, out);
  EXPECT_TRUE(progress.done);
  EXPECT_EQ(progress.error, 0);
  EXPECT_EQ(out.size(), 2u);
}

// Every case must end the dump with an error, whether the bytes are malformed, belong to another
// request or port, or carry the kernel's own refusal. Cases without a pid of their own use 0, so
// the port check does not hide the fault under test.
TEST(SockDiag, RejectsMalformedDatagrams) {
  Datagram good;
  good.socket(1, AF_INET, 10, {127, 0, 0, 1}, 22, 1);
  const auto cut = [&](std::size_t keep) {
    return std::vector<std::uint8_t>(good.bytes.data(), good.bytes.data() + keep);
  };
  // nlmsg_len is the first field of the header, so replacing the first four bytes changes the
  // claimed length and nothing else.
  auto withLength = [&](std::uint32_t length) {
    auto bytes = good.bytes;
    std::memcpy(bytes.data(), &length, 4);
    return bytes;
  };
  // Four bytes of payload are less than either an inet_diag_msg or an nlmsgerr, so reading the
  // record without a size check would run past the message.
  Datagram shortPayload;
  int tiny = 0;
  shortPayload.message(SOCK_DIAG_BY_FAMILY, 1, &tiny, sizeof tiny);
  Datagram shortError;
  shortError.message(NLMSG_ERROR, 1, &tiny, sizeof tiny);
  Datagram otherPort;
  // Set before socket(), which copies it into the header.
  otherPort.pid = ownPort + 1;
  otherPort.socket(1, AF_INET, 10, {127, 0, 0, 1}, 22, 1);
  // The good message is 88 bytes, a 16-byte header and a 72-byte record, so cutting 8 leaves a
  // header that promises more than is there. An error record holding 0 becomes EPROTO, so that an
  // acknowledgement does not pass for a complete dump.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int error;
  } cases[] = {
      {"header cut short", cut(10), EPROTO},
      {"message runs past the datagram", cut(good.bytes.size() - 8), EPROTO},
      {"length below the header", withLength(8), EPROTO},
      {"length beyond the datagram", withLength(100000), EPROTO},
      {"payload shorter than its record", shortPayload.bytes, EPROTO},
      {"error without its record", shortError.bytes, EPROTO},
      {"wrong sequence number", Datagram().socket(2, AF_INET, 10, {1, 2, 3, 4}, 1, 1).bytes,
       EPROTO},
      {"message for another port", otherPort.bytes, EPROTO},
      {"socket of an unknown family", Datagram().socket(1, AF_UNIX, 10, {1, 2, 3, 4}, 1, 1).bytes,
       EPROTO},
      {"socket of no family", Datagram().socket(1, 0, 10, {1, 2, 3, 4}, 1, 1).bytes, EPROTO},
      {"kernel error", Datagram().error(1, ENOENT).bytes, ENOENT},
      {"error that says nothing", Datagram().error(1, 0).bytes, EPROTO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketRecords out;
    const auto progress = parseSockDiag(c.bytes, 1, ownPort, out);
    // An error also sets done, so a reader that loops until done stops here.
    EXPECT_TRUE(progress.done);
    EXPECT_EQ(progress.error, c.error);
  }
}

TEST(SockDiag, TellsAnInterruptedDumpAndTakesMessagesForItsPort) {
  // A portId of 0 means the reader does not know its port, which turns the comparison off: the
  // third case passes with a pid that would otherwise be refused.
  const struct {
    const char* name;
    std::uint16_t flags;
    std::uint32_t pid;
    std::uint32_t portId;
    bool interrupted;
  } cases[] = {
      {"a whole dump for this port", NLM_F_MULTI, ownPort, ownPort, false},
      {"a message from the kernel without port", NLM_F_MULTI, 0, ownPort, false},
      {"a port not known", NLM_F_MULTI, ownPort + 1, 0, false},
      {"the table changed during the dump", NLM_F_MULTI | NLM_F_DUMP_INTR, ownPort, ownPort, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Datagram d;
    d.socket(3, AF_INET, 10, {127, 0, 0, 1}, 22, 1);
    // These apply to the second message alone, so one message marked NLM_F_DUMP_INTR is enough to
    // mark the whole result.
    d.flags = c.flags;
    d.pid = c.pid;
    d.socket(3, AF_INET, 10, {127, 0, 0, 1}, 23, 2);
    SocketRecords out;
    const auto progress = parseSockDiag(d.bytes, 3, c.portId, out);
    EXPECT_EQ(progress.error, 0);
    EXPECT_FALSE(progress.done);
    EXPECT_EQ(progress.interrupted, c.interrupted);
    // An interrupted dump is no error: its records are kept, and the flag leaves it to the caller
    // what to do with a table that may be inconsistent.
    EXPECT_EQ(out.size(), 2u);
  }
}

// The kernel's netlink address has nl_pid 0, while a process's has its port there. A zero address
// length means that no sender was filled in, so the zeros in the structure must not count as the
// kernel's.
TEST(SockDiag, TakesDatagramsFromTheKernelOnly) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  sockaddr_nl process = kernel;
  process.nl_pid = 1234;
  EXPECT_TRUE(fromKernel(kernel, sizeof kernel));
  EXPECT_FALSE(fromKernel(process, sizeof process));
  EXPECT_FALSE(fromKernel(kernel, 0));
}

// Every state of the listening and established tables (1 to 12) and no
// other: TCP_BOUND_INACTIVE (13) would add the bind table's sockets and its
// walk. The listening ones alone (10) and the rest each walk one hash table.
constexpr std::uint32_t tableStates = 0x1ffe, listeningState = 1u << 10;

TEST(SockDiag, RequestAsksForTheStatesOfTheTables) {
  // In numbers, the table states are 0x1ffe, listening is bit 10 or 0x400, and the rest is 0x1bfe.
  // The last two share no bit and together make the first, so two requests cover each state once.
  const struct {
    Sockets sockets;
    std::uint32_t states;
  } cases[] = {
      {Sockets::all, tableStates},
      {Sockets::listening, listeningState},
      {Sockets::notListening, tableStates & ~listeningState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.sockets));
    // The empty port range asks for every port and adds no filter, which is why the size below is
    // exactly header plus request.
    const auto bytes = sockDiagRequest(AF_INET6, IPPROTO_TCP, 9, {}, c.sockets);
    nlmsghdr header;
    inet_diag_req_v2 request;
    ASSERT_EQ(bytes.size(), sizeof header + sizeof request);
    // Copied out instead of cast, because a byte buffer does not promise the structures'
    // alignment.
    std::memcpy(&header, bytes.data(), sizeof header);
    std::memcpy(&request, bytes.data() + sizeof header, sizeof request);
    EXPECT_EQ(header.nlmsg_len, bytes.size());
    EXPECT_EQ(header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
    EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(header.nlmsg_seq, 9u);
    EXPECT_EQ(request.sdiag_family, AF_INET6);
    EXPECT_EQ(request.sdiag_protocol, IPPROTO_TCP);
    EXPECT_EQ(request.idiag_states, c.states);
  }
}

// The filter of a request for a range of local ports, run as the kernel
// runs inet_diag bytecode (inet_diag_bc_run): a test that holds goes `yes`
// bytes on, else `no`; the socket is taken where the program ends exactly.
// Also checked as the kernel's audit checks it: every jump lands on an
// operation or at most 4 bytes past the end.
TEST(SockDiag, ARequestForSomePortsCarriesAFilterThatTakesThemAlone) {
  // The filter compares ports alone, so both families must accept and refuse the same ones.
  for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
    SCOPED_TRACE(family);
    const std::size_t bodySize = sizeof(inet_diag_req_v2);
    const auto bytes = sockDiagRequest(family, IPPROTO_TCP, 3, {1000, 2000});
    ASSERT_GE(bytes.size(), NLMSG_HDRLEN + bodySize + NLA_HDRLEN);
    nlmsghdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    EXPECT_EQ(header.nlmsg_len, bytes.size());
    nlattr attribute;
    std::memcpy(&attribute, bytes.data() + NLMSG_HDRLEN + bodySize, sizeof attribute);
    EXPECT_EQ(attribute.nla_type, INET_DIAG_REQ_BYTECODE);
    // nla_len counts the attribute's own header, and the attribute must end where the message
    // ends.
    ASSERT_EQ(NLMSG_HDRLEN + bodySize + attribute.nla_len, bytes.size());
    const std::uint8_t* program = bytes.data() + NLMSG_HDRLEN + bodySize + NLA_HDRLEN;
    const int size = attribute.nla_len - NLA_HDRLEN;
    // Reads the 4-byte operation at a byte offset into the program; jumps are counted in bytes
    // too.
    auto op = [&](int at) {
      inet_diag_bc_op o;
      std::memcpy(&o, program + at, sizeof o);
      return o;
    };
    // A comparison takes two slots, the operation and the one that holds its port, hence steps of
    // 8. A jump of less than 8 would land on the port and run it as an operation. The offset size
    // + 4 lies past the accepting end and is how a program refuses.
    for (int at = 0; at < size; at += 8) {  // each comparison and its port
      const auto o = op(at);
      for (const int jump : {int{o.yes}, int{o.no}}) {
        EXPECT_EQ(jump % 4, 0);
        EXPECT_GE(jump, 8);
        EXPECT_LE(at + jump, size + 4);
      }
    }
    // Port 999 fails the test for at least 1000, follows `no` past the end and is refused. Port
    // 1500 passes both tests and stops exactly at size.
    auto takes = [&](std::uint16_t port) {
      int at = 0;
      while (at < size) {
        const auto o = op(at);
        // The bound is in the `no` field of the slot after the comparison, in host byte order, so
        // it compares directly with the port.
        const std::uint16_t bound = op(at + 4).no;
        bool yes = false;
        if (o.code == INET_DIAG_BC_S_GE) {
          yes = port >= bound;
        } else if (o.code == INET_DIAG_BC_S_LE) {
          yes = port <= bound;
        } else {
          ADD_FAILURE() << "operation " << int{o.code};
        }
        at += yes ? o.yes : o.no;
      }
      return at == size;
    };
    // Values on each side of both bounds show that 1000 and 2000 themselves belong to the range.
    constexpr struct {
      std::uint16_t port;
      bool taken;
    } cases[] = {{0, false},   {999, false},  {1000, true},  {1500, true},
                 {2000, true}, {2001, false}, {65535, false}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.port);
      EXPECT_EQ(takes(c.port), c.taken);
    }
  }
  // Every port: no filter at all.
  EXPECT_EQ(sockDiagRequest(AF_INET, IPPROTO_UDP, 3, {}).size(),
            NLMSG_HDRLEN + sizeof(inet_diag_req_v2));
}

// Before each fill, a dump says how far the kernel's walk can then have come:
// the records received, a datagram's most for each datagram filled and not yet
// received and for the one it fills, and one more.
TEST(NetlinkDump, AFillReachesWhatItsDatagramsCanHoldAndOneMore) {
  // With 100 records to a datagram, the reach is handed + (fills - datagrams + 1) * 100 + 1. For
  // the second receive that is 40 + (2 - 1 + 1) * 100 + 1 = 241; once every filled datagram has
  // been received, 250 + 100 + 1 = 351.
  const struct {
    const char* name;
    std::size_t handed, fills, datagrams, reach;
  } cases[] = {
      {"the request", 0, 0, 0, 101},
      {"the first receive", 0, 1, 0, 201},
      {"the second receive, after 40 records", 40, 2, 1, 241},
      {"every datagram filled received", 250, 3, 3, 351},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fillReach(c.handed, c.fills, c.datagrams, 100), c.reach);
  }
}

// The parser demands this first line and skips it; a text with nothing after it is a valid empty
// table.
constexpr const char* tcpHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

TEST(ProcNet, ParsesIPv4AndIPv6Tables) {
  // An address is a 32-bit word printed in the machine's byte order, so on a little-endian one
  // 0100007F is 127.0.0.1. Ports are plain hexadecimal: 0016 is 22, 9C40 is 40000 and 01BB is 443.
  // An inode of 0 is accepted.
  const std::string tcp =
      std::string(tcpHeading) +
      "   0: 0100007F:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 12345 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:9C40 0200007F:01BB 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 0 1 0000000000000000 20 4 30 10 -1\n";
  SocketRecords out;
  ASSERT_TRUE(parseProcNet(tcp, false, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ((std::vector<int>(out[0].local.begin(), out[0].local.begin() + 4)),
            (std::vector<int>{127, 0, 0, 1}));
  EXPECT_EQ(out[0].localPort, 22);
  EXPECT_EQ(out[0].state, tcpListen);
  EXPECT_EQ(out[0].inode, 12345u);
  EXPECT_EQ(out[1].remote[0], 127);
  EXPECT_EQ(out[1].remote[3], 2);
  EXPECT_EQ(out[1].localPort, 40000);
  EXPECT_EQ(out[1].remotePort, 443);
  EXPECT_EQ(out[1].inode, 0u);

  // An IPv6 address is four such words, each reversed by itself. The last, 01000000, gives the
  // bytes 0, 0, 0, 1, so the 1 lands in local[15]; reversing all 16 bytes at once would put it
  // elsewhere.
  const std::string udp6 =
      std::string(tcpHeading) +
      "  5: 00000000000000000000000001000000:0035 00000000000000000000000000000000:0000 07 "
      "00000000:00000000 00:00000000 00000000     0        0 777 2 0000000000000000 0\n";
  out.clear();
  ASSERT_TRUE(parseProcNet(udp6, true, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].local[15], 1);  // ::1
  EXPECT_EQ(out[0].local[12], 0);
  EXPECT_EQ(out[0].localPort, 53);
  EXPECT_EQ(out[0].inode, 777u);
  EXPECT_TRUE(parseProcNet(tcpHeading, false, out));  // an empty table
}

TEST(ProcNet, RejectsMalformedTextsWhole) {
  const std::string good =
      "   0: 0100007F:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 12345 1\n";
  // Several cases would pass a lenient number parser: "-016" has the right width but a sign, 00A
  // is still 10 but one digit too wide, and 12x begins with a number. The long inode exceeds
  // 4294967295 and must be refused, not truncated.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"no heading line", ""},
      {"last line cut", std::string(tcpHeading) + good.substr(0, 40)},
      {"address too short",
       std::string(tcpHeading) + "   0: 100007F:0016 00000000:0000 0A 0:0 0:0 0 0 0 1 1\n"},
      {"not hexadecimal",
       std::string(tcpHeading) + "   0: 0100007G:0016 00000000:0000 0A 0:0 0:0 0 0 0 1 1\n"},
      {"signed port",
       std::string(tcpHeading) + "   0: 0100007F:-016 00000000:0000 0A 0:0 0:0 0 0 0 1 1\n"},
      {"inode not a number",
       std::string(tcpHeading) + "   0: 0100007F:0016 00000000:0000 0A 0:0 0:0 0 0 0 12x 1\n"},
      {"inode beyond 32 bits",
       std::string(tcpHeading) +
           "   0: 0100007F:0016 00000000:0000 0A 0:0 0:0 0 0 0 99999999999 1\n"},
      {"too few fields", std::string(tcpHeading) + "   0: 0100007F:0016 00000000:0000 0A\n"},
      {"state of three digits",
       std::string(tcpHeading) + "   0: 0100007F:0016 00000000:0000 00A 0:0 0:0 0 0 0 1 1\n"},
      {"IPv6 width in an IPv4 table",
       std::string(tcpHeading) +
           "  5: 00000000000000000000000001000000:0035 00000000000000000000000000000000:0000 07 "
           "0:0 0:0 0 0 0 777 2\n"},
      {"good line, then a bad one", std::string(tcpHeading) + good + "garbage\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketRecords out;
    EXPECT_FALSE(parseProcNet(c.text, false, out));
    // Also holds for the last case, where a good line was read before the bad one: a failed parse
    // leaves no partial table behind.
    EXPECT_TRUE(out.empty());
  }
}

// getdents64 records built by hand: d_ino, d_off, d_reclen, d_type, the name.
class Dirents {
 public:
  // Builds a record whose stated length covers the name, its NUL and the padding, so it is valid
  // unless the name is empty.
  Dirents& entry(std::string_view name, std::size_t padding = 0) {
    return record(name, direntNameAt + name.size() + 1 + padding);
  }
  // The length is what the record claims and may be false. The buffer grows to at least the name
  // and its NUL, so a claim too small leaves real bytes beyond it. The fields other than length
  // and name stay zero.
  Dirents& record(std::string_view name, std::size_t length, bool nul = true) {
    const std::size_t at = bytes.size();
    bytes.resize(at + std::max(length, direntNameAt + name.size() + (nul ? 1 : 0)));
    const auto recordLength = static_cast<std::uint16_t>(length);
    std::memcpy(bytes.data() + at + direntLengthAt, &recordLength, sizeof recordLength);
    std::memcpy(bytes.data() + at + direntNameAt, name.data(), name.size());
    // Ends the bytes right after the name, so that no zero from the padding can serve as its NUL.
    if (!nul) bytes.resize(at + direntNameAt + name.size());
    return *this;
  }
  std::vector<std::uint8_t> bytes;
};

TEST(Dirents, ReadsEveryRecordAndRefusesOneThatBreaksARule) {
  auto keep = [](std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
  };
  // Removes one byte, so the last record claims one more than is left.
  auto cutLast = [&keep](const std::vector<std::uint8_t>& bytes) {
    return keep(bytes, bytes.size() - 1);
  };
  // In the case of a length beyond the bytes, "7" takes direntNameAt + 2 bytes and leaves as many
  // for "8", whose name and NUL are therefore present; the claim of 4096 alone is at fault. For
  // "123456" the NUL exists but lies past the stated 3 bytes of name, so looking for it must stop
  // at the record's end.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool parsed;
    std::vector<std::string> names;  // those read before the end or the fault
  } cases[] = {
      {"nothing", {}, true, {}},
      {"records padded as the kernel pads them",
       Dirents().entry(".", 4).entry("..", 3).entry("1234", 5).bytes,
       true,
       {".", "..", "1234"}},
      {"a record cut short", cutLast(Dirents().entry("12").bytes), false, {}},
      {"a header cut short", std::vector<std::uint8_t>(direntNameAt, 0), false, {}},
      {"a length below the header",
       Dirents().entry("7").record("8", direntNameAt).bytes,
       false,
       {"7"}},
      {"a length of zero", Dirents().record("8", 0).bytes, false, {}},
      {"a length beyond the bytes",
       keep(Dirents().entry("7").record("8", 4096).bytes, direntNameAt * 2 + 4),
       false,
       {"7"}},
      {"a name without its NUL",
       Dirents().entry("7").record("89", direntNameAt + 2, false).bytes,
       false,
       {"7"}},
      {"a name whose NUL is past its record",
       Dirents().record("123456", direntNameAt + 3).entry("9").bytes,
       false,
       {}},
      {"an empty name", Dirents().entry("").bytes, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names;
    // Names are handed over as they are read, so those before a fault have already reached the
    // callback and are not taken back.
    EXPECT_EQ(parseDirents(c.bytes, [&](std::string_view name) { names.emplace_back(name); }),
              c.parsed);
    EXPECT_EQ(names, c.names);
  }
}

// A directory read batch by batch, as procfs gives it: batches of any length
// (short ones where a signal is pending), EINTR, then 0 at the end.
TEST(Dirents, ADirectoryIsReadToTheEndWhateverItsBatches) {
  const auto one = Dirents().entry("1", 5).bytes, two = Dirents().entry("22", 4).bytes;
  const auto both = Dirents().entry("1", 5).entry("22", 4).bytes;
  using Batch = std::vector<std::uint8_t>;
  constexpr long endOfBatches = 0;
  // Errors go in negative, as a system call's raw result, and come out as a positive errno. The
  // three zero bytes are shorter than a record's header, hence EPROTO after "1" was delivered.
  const struct {
    const char* name;
    std::vector<Batch> batches;  // then the end
    long last;                   // what the read answers after them: 0 or -errno
    int result;
    std::vector<std::string> names;
  } cases[] = {
      {"one batch", {both}, endOfBatches, 0, {"1", "22"}},
      {"a short batch, then more", {one, two}, endOfBatches, 0, {"1", "22"}},
      {"one record a batch, many batches",
       {one, two, one, two},
       endOfBatches,
       0,
       {"1", "22", "1", "22"}},
      {"a failed read after a batch", {one}, -ENOENT, ENOENT, {"1"}},
      {"bytes that do not parse", {one, Batch(3, 0)}, endOfBatches, EPROTO, {"1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t next = 0;
    bool interrupted = false;
    std::vector<std::string> names;
    // The reader below copies a batch without checking its size, so each batch must fit in 256
    // bytes.
    alignas(8) std::uint8_t buffer[256];
    const int result = readDirectory(
        buffer,
        [&](std::span<std::uint8_t> into) -> long {
          // Each batch after the first comes after an EINTR.
          if (next > 0 && !interrupted) {
            // The flag makes one call fail and the next succeed, so the final answer too is
            // preceded by an EINTR. The batch index does not move, so a retry loses nothing.
            interrupted = true;
            return -EINTR;
          }
          interrupted = false;
          // Reached when the batches are used up; this answer has to end the reading.
          if (next == c.batches.size()) return c.last;
          const Batch& batch = c.batches[next++];
          std::copy(batch.begin(), batch.end(), into.begin());
          return static_cast<long>(batch.size());
        },
        [&](std::string_view name) { names.emplace_back(name); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(names, c.names);
  }
}

TEST(PathBuffer, BuildsWhatFitsAndRefusesWhatDoesNot) {
  // Sixteen bytes hold 15 characters and the NUL: 7 + 8 fits and 7 + 9 does not. After a piece
  // that is too long, "x" would fit by itself, but the refusal must last, or the result would be a
  // different path.
  const struct {
    const char* name;
    std::vector<std::string_view> pieces;
    const char* path;  // nullptr: refused
  } cases[] = {
      {"pieces that fit", {"/proc/", "123", "/fd"}, "/proc/123/fd"},
      {"up to the last byte but the NUL", {"0123456", "89abcdef"}, "012345689abcdef"},
      {"one byte too many", {"0123456", "89abcdefg"}, nullptr},
      {"a piece after one too long", {"0123456789abcdef", "x"}, nullptr},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathBuffer<16> path;
    for (auto piece : c.pieces) path.append(piece);
    if (c.path == nullptr) {
      // A null pointer is the one sign of refusal, since append() is not checked here; a caller
      // must test it before using the path.
      EXPECT_EQ(path.c_str(), nullptr);
    } else {
      ASSERT_NE(path.c_str(), nullptr);
      EXPECT_STREQ(path.c_str(), c.path);
    }
  }
}

}  // namespace
}  // namespace iphelper::platform::kernel
