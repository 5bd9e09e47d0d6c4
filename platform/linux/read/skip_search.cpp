#include "platform/linux/read/skip_search.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "platform/linux/base/socket_source.h"
#include "platform/linux/base/threads.h"

namespace iphelper::platform::read {

using base::SocketSource;
using kernel::DumpResult;
using kernel::PortRange;
using kernel::ProcNetResult;
using kernel::SocketRecord;
using kernel::SocketRecords;
using kernel::Sockets;

SocketIdentity identityOf(const SocketRecord& s) {
  SocketIdentity id;
  id.localPort = s.localPort;
  id.inode = s.inode;
  if (s.inode != 0) return id;  // an inode names one socket for as long as it is open
  id.family = s.family;
  id.state = s.state;
  id.remotePort = s.remotePort;
  id.local = s.local;
  id.remote = s.remote;
  return id;
}

void ReadSockets::add(const SocketRecord& s) {
  ids_.push_back(identityOf(s));
  if (s.state != kernel::tcpListen) ++notListening_;
  sorted_ = false;
}

void ReadSockets::add(const SocketIdentity& id) {
  ids_.push_back(id);
  sorted_ = false;
}

void ReadSockets::finish(const DumpResult& result, std::uint8_t protocol) {
  resumed_ = result.resumed || (protocol == IPPROTO_TCP && notListening_ > establishedRun);
}

void ReadSockets::sort() {
  if (sorted_) return;
  std::sort(ids_.begin(), ids_.end());
  sorted_ = true;
}

bool ReadSockets::contains(const SocketIdentity& id) const {
  return std::binary_search(ids_.begin(), ids_.end(), id);
}

void ReadSockets::merge(std::vector<SocketIdentity> more) {
  sort();
  std::sort(more.begin(), more.end());
  const auto middle = static_cast<std::ptrdiff_t>(ids_.size());
  ids_.insert(ids_.end(), more.begin(), more.end());
  std::inplace_merge(ids_.begin(), ids_.begin() + middle, ids_.end());
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
}

bool sameSockets(ReadSockets& before, ReadSockets& now) {
  // A quiet table comes in the same order every time: no sorting then.
  if (std::ranges::equal(before.ids(), now.ids())) return true;
  before.sort();
  now.sort();
  return std::ranges::equal(before.ids(), now.ids());
}

bool sameInOrder(std::span<const SocketIdentity> ids, std::span<const SocketRecord> records) {
  return ids.size() == records.size() &&
         std::equal(
             ids.begin(), ids.end(), records.begin(),
             [](const SocketIdentity& id, const SocketRecord& s) { return id == identityOf(s); });
}

std::vector<std::size_t> newSockets(const ReadSockets& shown,
                                    std::span<const SocketRecord> records) {
  std::vector<std::pair<SocketIdentity, std::size_t>> found;
  for (std::size_t i = 0; i < records.size(); ++i) {
    SocketIdentity id = identityOf(records[i]);
    if (!shown.contains(id)) found.emplace_back(id, i);
  }
  // Each once, the first place it came.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              found.end());
  std::vector<std::size_t> places;
  places.reserve(found.size());
  for (const auto& f : found) places.push_back(f.second);
  std::sort(places.begin(), places.end());
  return places;
}

std::vector<PortRange> splitPorts(std::vector<std::uint16_t> ports, std::size_t parts) {
  std::sort(ports.begin(), ports.end());
  std::vector<PortRange> ranges;
  std::uint32_t low = 0;
  for (std::size_t part = 1; part < parts; ++part) {
    auto at = ports.begin() + static_cast<std::ptrdiff_t>(ports.size() * part / parts);
    // A port's sockets stay in one part: the range ends after the port's last.
    if (at != ports.begin() && at != ports.end() && *at == *(at - 1)) {
      at = std::upper_bound(at, ports.end(), *at);
    }
    if (at == ports.end()) break;
    const std::uint32_t high = *at;  // the first port of the next range
    if (high <= low) continue;
    ranges.push_back({static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high - 1)});
    low = high;
  }
  ranges.push_back({static_cast<std::uint16_t>(low), 0xffff});
  return ranges;
}

// One part of a read: its sockets, and those that do not follow the same part
// of the read before in order, as they came (what is new can only be among
// them).
struct PartRead {
  PortRange ports;
  ReadSockets now;
  SocketRecords differing;
  DumpResult result;

  // Nothing leaves it (it runs on threads of its own): a read that could not
  // keep what came fails as one without room, and ends the search.
  void run(const SocketSource& source, std::uint8_t family, std::uint8_t protocol, Sockets sockets,
           std::size_t batchBytes, const ReadSockets& before) noexcept {
    try {
      const std::span<const SocketIdentity> was = before.ids();
      std::size_t at = 0;
      bool following = !before.sorted();
      result = source.dumpInBatches(
          family, protocol, sockets, batchBytes, ports, [&](const SocketRecord& s) {
            now.add(s);
            if (following && at < was.size() && was[at] == now.ids().back()) {
              ++at;
              return;
            }
            following = false;
            differing.push_back(s);
          });
    } catch (const std::bad_alloc&) {
      result = DumpResult{ENOMEM};
    } catch (...) {
      result = DumpResult{EIO};
    }
  }
};

LaggingRead::LaggingRead(const SocketSource& source, std::uint8_t family, std::uint8_t protocol,
                         Sockets sockets)
    : source_(source), family_(family), protocol_(protocol), sockets_(sockets) {}

LaggingRead::~LaggingRead() { static_cast<void>(finish()); }

void LaggingRead::received(std::size_t count) {
  // Told in steps of a few sockets, and woken only when it waits for this far.
  constexpr std::size_t step = 16;
  const bool start = count == kernel::mostSocketsPerDatagram + 1;
  if (count % step != 0 && !start) return;
  if (start && !thread_.joinable()) {
    thread_ = base::startThread([this] { run(); });
    // No thread to be had: the reads after the first come after it.
    if (!thread_.joinable()) return;
  }
  leader_.store(count);
  if (count >= wanted_.load()) leader_.notify_all();
}

void LaggingRead::waitFor(std::size_t reach) const {
  // The first read sees what this one waits for, or this one sees how far
  // the first has come (both sequentially consistent): no wake-up is lost.
  wanted_.store(reach);
  for (std::size_t at = leader_.load(); at < reach; at = leader_.load()) leader_.wait(at);
  wanted_.store(SIZE_MAX);
}

void LaggingRead::run() noexcept {
  try {
    const DumpResult result = source_.dumpInBatches(
        family_, protocol_, sockets_, rereadBatchBytes[0], PortRange{},
        [this](const SocketRecord& s) { read_.push_back(s); },
        [this](std::size_t reach) { waitFor(reach); });
    whole_ = result.error == 0 && !result.interrupted;
  } catch (...) {
    whole_ = false;  // the reads after the first come after it
  }
}

const SocketRecords* LaggingRead::finish() {
  if (!thread_.joinable()) return nullptr;
  leader_.store(SIZE_MAX);
  leader_.notify_all();
  thread_.join();
  return whole_ ? &read_ : nullptr;
}

namespace {

// Hands `add` each of `sockets` that `shown` lacks, once, in the order they
// came, and adds them to `shown`.
void handOverNew(ReadSockets& shown, const SocketRecords& sockets,
                 const std::function<void(const SocketRecord&)>& add) {
  std::vector<SocketIdentity> ids;
  for (const std::size_t i : newSockets(shown, sockets)) {
    add(sockets[i]);
    ids.push_back(identityOf(sockets[i]));
  }
  shown.merge(std::move(ids));
}

}  // namespace

int searchSkipped(const SocketSource& source, std::uint8_t family, std::uint8_t protocol,
                  Sockets sockets, ReadSockets& first,
                  const std::function<void(const SocketRecord&)>& add,
                  const SocketRecords* lagging) {
  if (!first.mayHaveSkipped()) return 0;
  // A quiet table: the read behind the first showed it again, socket for socket.
  if (lagging != nullptr && sameInOrder(first.ids(), *lagging)) return 1;
  std::vector<PortRange> ranges{PortRange{}};
  if (const std::size_t parts = std::min(maxParts, first.ids().size() / socketsPerPart);
      parts > 1) {
    std::vector<std::uint16_t> ports;
    ports.reserve(first.ids().size());
    for (const auto& id : first.ids()) ports.push_back(id.localPort);
    ranges = splitPorts(std::move(ports), parts);
  }
  // The read before, part by part, in the order it came.
  std::vector<ReadSockets> before(ranges.size());
  auto keep = [&](const SocketIdentity& id) {
    for (std::size_t p = 0; p < ranges.size(); ++p) {
      if (ranges[p].takes(id.localPort)) {
        before[p].add(id);
        break;
      }
    }
  };
  // Every socket handed over so far: made at the first read that differs.
  std::optional<ReadSockets> shown;
  auto makeShown = [&]() -> ReadSockets& {
    if (!shown) {
      shown = first;
      shown->sort();
    }
    return *shown;
  };
  int reads = 0;
  std::span<const std::size_t> batches(rereadBatchBytes);
  if (lagging == nullptr) {
    for (const auto& id : first.ids()) keep(id);
  } else {
    // The read behind differs from the first: it is the first read after it.
    for (const auto& s : *lagging) keep(identityOf(s));
    handOverNew(makeShown(), *lagging, add);
    ++reads;
    batches = batches.subspan(1);
  }
  for (const std::size_t batchBytes : batches) {
    std::vector<PartRead> parts(ranges.size());
    for (std::size_t p = 0; p < parts.size(); ++p) parts[p].ports = ranges[p];
    base::runParts(parts.size(), [&](std::size_t p) noexcept {
      parts[p].run(source, family, protocol, sockets, batchBytes, before[p]);
    });
    ++reads;
    if (std::any_of(parts.begin(), parts.end(),
                    [](const PartRead& part) { return part.result.error != 0; })) {
      break;
    }
    bool same = true;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      same = sameSockets(before[p], parts[p].now) && same;
    }
    if (same) break;
    for (const auto& part : parts) handOverNew(makeShown(), part.differing, add);
    for (std::size_t p = 0; p < parts.size(); ++p) before[p] = std::move(parts[p].now);
  }
  return reads;
}

int searchSkippedText(const SocketSource& source, std::string_view name, const SocketRecords& first,
                      const std::function<void(const SocketRecord&)>& add) {
  ReadSockets before;
  for (const auto& s : first) before.add(s);
  ReadSockets shown = before;  // every socket handed over so far
  shown.sort();
  int reads = 0;
  while (reads < maxRereads) {
    const ProcNetResult text = source.procNet(name);
    ++reads;
    if (text.error != 0) break;
    ReadSockets now;
    for (const auto& s : text.sockets) now.add(s);
    handOverNew(shown, text.sockets, add);
    const bool same = sameSockets(before, now);
    before = std::move(now);
    if (!textReadsAgain(same, text.resumed)) break;
  }
  return reads;
}

}  // namespace iphelper::platform::read
