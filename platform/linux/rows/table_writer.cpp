#include "platform/linux/rows/table_writer.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/byteorder.h"

namespace iphelper::platform::rows {
namespace {

using kernel::SocketRecord;
using platform::putLE32;
using platform::putLE64;
using platform::readLE32;

// A port field: the port in network order in its first two bytes.
void putPort(std::uint8_t* p, std::uint16_t port) {
  p[0] = static_cast<std::uint8_t>(port >> 8);
  p[1] = static_cast<std::uint8_t>(port);
  p[2] = p[3] = 0;
}

std::uint16_t readPort(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

using InodeRow = std::pair<std::uint32_t, std::uint32_t>;

// Sorts by inode, keeping the order of equal ones: a radix sort, a byte a
// pass, that skips the bytes all inodes share. A comparison sort of a large
// table's rows costs several times as much.
void sortByInode(std::vector<InodeRow>& items) {
  std::array<std::array<std::size_t, 256>, 4> counts{};
  for (const auto& item : items) {
    for (unsigned b = 0; b < 4; ++b) ++counts[b][(item.first >> (8 * b)) & 0xff];
  }
  std::vector<InodeRow> other(items.size());
  for (unsigned b = 0; b < 4; ++b) {
    auto& count = counts[b];
    if (std::find(count.begin(), count.end(), items.size()) != count.end()) continue;
    std::size_t at = 0;
    for (auto& c : count) at += std::exchange(c, at);
    for (const auto& item : items) other[count[(item.first >> (8 * b)) & 0xff]++] = item;
    items.swap(other);
  }
}

}  // namespace

TcpState mibTcpState(std::uint8_t linuxState) {
  switch (linuxState) {
    case kernel::tcpEstablished: return TcpState::Established;
    case kernel::tcpSynSent: return TcpState::SynSent;
    case kernel::tcpSynRecv: return TcpState::SynRcvd;
    case kernel::tcpFinWait1: return TcpState::FinWait1;
    case kernel::tcpFinWait2: return TcpState::FinWait2;
    case kernel::tcpTimeWait: return TcpState::TimeWait;
    case kernel::tcpClose: return TcpState::Closed;
    case kernel::tcpCloseWait: return TcpState::CloseWait;
    case kernel::tcpLastAck: return TcpState::LastAck;
    case kernel::tcpListen: return TcpState::Listen;
    case kernel::tcpClosing: return TcpState::Closing;
    case kernel::tcpNewSynRecv: return TcpState::SynRcvd;
    default: return TcpState::Closed;
  }
}

void writeStatistics(const kernel::SocketStatistics& numbers, std::uint8_t* out) {
  using Record = abi::StatisticsRecord;
  putLE64(out + Record::given, numbers.given);
  for (unsigned n = 0; n < Record::count; ++n) putLE64(out + Record::valueAt(n), numbers.values[n]);
}

void Rows::append(const Layout& l, const SocketRecord& s, const kernel::SocketStatistics* numbers) {
  // Room from 64 KiB, doubled: each move to more room unmaps the room
  // before, a stop for every thread of the process (the owner scan's run
  // beside the dump). Only a start: where it cannot be had, the row alone.
  if (bytes.size() + l.size > bytes.capacity()) {
    try {
      bytes.reserve(std::max(std::size_t{64} * 1024, 2 * bytes.capacity()));
    } catch (const std::bad_alloc&) {
      // resize below asks for what the row needs
    }
  }
  bytes.resize(bytes.size() + l.size);
  std::uint8_t* row = bytes.data() + bytes.size() - l.size;
  std::memcpy(row + l.localAddr, s.local.data(), l.addressSize);
  if (l.scoped) putLE32(row + l.localScopeId, s.interface);
  putPort(row + l.localPort, s.localPort);
  if (l.remote) {
    std::memcpy(row + l.remoteAddr, s.remote.data(), l.addressSize);
    if (l.scoped) putLE32(row + l.remoteScopeId, s.interface);
    putPort(row + l.remotePort, s.remotePort);
  }
  if (l.tcp) putLE32(row + l.state, static_cast<std::uint32_t>(mibTcpState(s.state)));
  putLE32(row + l.owningPid, s.inode);
  if (l.statistics != 0)
    writeStatistics(numbers != nullptr ? *numbers : kernel::SocketStatistics{}, row + l.statistics);
  ++count;
}

void Rows::append(const Rows& more) {
  bytes.insert(bytes.end(), more.bytes.begin(), more.bytes.end());
  count += more.count;
}

std::uint32_t Rows::inode(const Layout& l, std::size_t row) const {
  return readLE32(bytes.data() + row * l.size + l.owningPid);
}

namespace {

// A TCP row's two ends, addresses, scopes and ports, lie together.
static_assert(abi::TcpRow::remotePort + 4 - abi::TcpRow::localAddr == 16);
static_assert(abi::Tcp6Row::remotePort + 4 - abi::Tcp6Row::localAddr == 48);

std::string_view endsOf(const Layout& l, const std::uint8_t* row) {
  return {reinterpret_cast<const char*>(row + l.localAddr), l.remotePort + 4 - l.localAddr};
}

bool isConnection(const Layout& l, const std::uint8_t* row) {
  return readLE32(row + l.state) != static_cast<std::uint32_t>(TcpState::Listen);
}

// Both ports of a row, folded into 16 bits.
std::uint16_t portsOf(const Layout& l, const std::uint8_t* row) {
  return static_cast<std::uint16_t>(readPort(row + l.localPort) ^ readPort(row + l.remotePort));
}

// Marks the later of two rows that show one TCP connection in two states or
// sockets: the same two ends, one of the rows without inode (a TIME_WAIT
// socket, a request, a socket that no descriptor holds). Two rows with inodes
// are told apart by those.
void markSameConnections(const Layout& l, const Rows& rows, std::vector<bool>& duplicate) {
  std::unordered_map<std::string_view, std::size_t> anonymous;  // their ends, and first row
  std::bitset<65536> anonymousPorts;  // most rows share no ports with one of them
  for (std::size_t i = 0; i < rows.count; ++i) {
    const std::uint8_t* row = rows.bytes.data() + i * l.size;
    if (duplicate[i] || readLE32(row + l.owningPid) != 0 || !isConnection(l, row)) continue;
    if (anonymous.try_emplace(endsOf(l, row), i).second) {
      anonymousPorts.set(portsOf(l, row));
    } else {
      duplicate[i] = true;
    }
  }
  if (anonymous.empty()) return;
  for (std::size_t i = 0; i < rows.count; ++i) {
    const std::uint8_t* row = rows.bytes.data() + i * l.size;
    if (duplicate[i] || readLE32(row + l.owningPid) == 0 || !isConnection(l, row) ||
        !anonymousPorts.test(portsOf(l, row))) {
      continue;
    }
    if (const auto it = anonymous.find(endsOf(l, row)); it != anonymous.end()) {
      duplicate[std::max(i, it->second)] = true;
      it->second = std::min(i, it->second);
    }
  }
}

}  // namespace

void dropDuplicates(const Layout& l, Rows& rows) {
  std::vector<InodeRow> byInode;  // (inode, row)
  std::unordered_set<std::string_view> anonymous;
  std::vector<bool> duplicate(rows.count);
  for (std::size_t i = 0; i < rows.count; ++i) {
    const std::uint8_t* row = rows.bytes.data() + i * l.size;
    if (const std::uint32_t inode = readLE32(row + l.owningPid)) {
      byInode.emplace_back(inode, static_cast<std::uint32_t>(i));
    } else {
      duplicate[i] = !anonymous.insert({reinterpret_cast<const char*>(row), l.keySize()}).second;
    }
  }
  sortByInode(byInode);
  for (std::size_t i = 1; i < byInode.size(); ++i) {
    if (byInode[i].first == byInode[i - 1].first) duplicate[byInode[i].second] = true;
  }
  if (l.tcp) markSameConnections(l, rows, duplicate);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.count; ++i) {
    if (duplicate[i]) continue;
    if (kept != i)
      std::memmove(rows.bytes.data() + kept * l.size, rows.bytes.data() + i * l.size, l.size);
    ++kept;
  }
  rows.count = kept;
  rows.bytes.resize(kept * l.size);
}

void sortAsWindows(const Layout& l, Rows& rows) {
  // Addresses and ports are stored most significant byte first, so bytes
  // compare as numbers do.
  auto key = [&l](const std::uint8_t* row) {
    std::array<std::uint8_t, 36> k{};
    std::memcpy(k.data(), row + l.localAddr, l.addressSize);
    std::memcpy(k.data() + 16, row + l.localPort, 2);
    if (l.remote) {
      std::memcpy(k.data() + 18, row + l.remoteAddr, l.addressSize);
      std::memcpy(k.data() + 34, row + l.remotePort, 2);
    }
    return k;
  };
  std::vector<std::uint32_t> order(rows.count);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  const std::uint8_t* base = rows.bytes.data();
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return key(base + a * l.size) < key(base + b * l.size);
  });
  decltype(rows.bytes) sorted(rows.bytes.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::memcpy(sorted.data() + i * l.size, base + order[i] * l.size, l.size);
  }
  rows.bytes = std::move(sorted);
}

std::uint64_t tableSize(const Rows& rows) { return abi::countSize + rows.bytes.size(); }

void writeRows(const Layout& l, const Rows& rows, const base::OwnerMap& owners, std::uint8_t* out) {
  putLE32(out, static_cast<std::uint32_t>(rows.count));
  if (rows.count == 0) return;
  std::uint8_t* body = out + abi::countSize;
  std::memcpy(body, rows.bytes.data(), rows.bytes.size());
  for (std::size_t i = 0; i < rows.count; ++i) {
    std::uint8_t* pid = body + i * l.size + l.owningPid;
    putLE32(pid, owners.owner(readLE32(pid)));
  }
}

}  // namespace iphelper::platform::rows
