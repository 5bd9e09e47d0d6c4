/*
 * Turns an endpoint's facts into the texts and values that the outputs share. EndpointTexts::of
 * builds both sides through side(), which takes scope names from the InterfaceNames cache. The
 * resulting EndpointText borrows: its interface names point into that cache, and its owner,
 * statistics, namespace and service are the endpoint's own pointers, so it must not outlive
 * either. The queue and info cells are made separately from the statistics pointer, where null
 * stands for no numbers.
 */
#include "process/stat/endpoint_text.h"

namespace iphelper::stat {
namespace {

// ipAddress's text, with "::ffff:" before an IPv4-mapped address, as ss
// writes it.
std::string addressText(const ipAddress& ip) {
  return ip.IsIPv4Mapped() ? "::ffff:" + ip.String() : ip.String();
}

}  // namespace

std::string_view protocolText(std::uint8_t protocol) noexcept {
  return protocol == TCP ? "tcp" : "udp";
}

std::string_view protoText(std::uint8_t protocol, std::uint8_t ipVersion) noexcept {
  if (protocol == TCP) return ipVersion == IPv6 ? "tcp6" : "tcp";
  return ipVersion == IPv6 ? "udp6" : "udp";
}

std::string_view stateText(std::uint8_t protocol, TcpState state) noexcept {
  return protocol == TCP ? StateName(state) : std::string_view();
}

const std::string& InterfaceNames::nameOf(std::uint32_t index) {
  // An empty answer is kept too, so an index without a name is not looked up again. Rehashing an
  // unordered_map does not move its elements, so names handed out earlier stay valid as others are
  // added.
  auto [at, added] = names_.try_emplace(index);
  if (added && index != 0 && lookup_) at->second = lookup_(index);
  return at->second;
}

std::string SideText::endpoint() const {
  if (!present) return "*:*";
  std::string text;
  if (scoped) {
    text += '[';
    text += address;
    if (!scope.empty()) {
      text += '%';
      appendEscapedName(text, scope);
    }
    text += ']';
  } else {
    text += address;
  }
  text += ':';
  appendNumber(text, port);
  return text;
}

SideText EndpointTexts::side(bool present, const ipAddress& ip, std::uint16_t port,
                             std::uint32_t scopeId, bool named) {
  SideText side;
  side.present = present;
  if (!present) return side;
  side.address = addressText(ip);
  side.port = port;
  // The address's length decides, so a 16-byte address gets brackets even with scope 0.
  side.scoped = ip.size() == 16;
  if (side.scoped && scopeId != 0) {
    side.scopeId = scopeId;
    if (named) side.interfaceName = interfaces_.nameOf(scopeId);
    // Interface 3 without a name, or in another namespace, gives the scope "3".
    side.scope = side.interfaceName.empty() ? numberText(scopeId) : std::string(side.interfaceName);
  }
  return side;
}

EndpointText EndpointTexts::of(const Endpoint& e) {
  const connectionEntry& entry = *e.entry;
  EndpointText text;
  text.protocol = protocolText(entry.Protocol());
  text.proto = protoText(entry.Protocol(), e.ipVersion());
  text.family = e.ipVersion() == IPv6 ? 6 : 4;
  text.state = stateText(entry.Protocol(), entry.State());
  text.listener = e.listening();
  // An endpoint with no namespace recorded counts as the caller's own.
  const bool named = e.netns == nullptr || e.netns->caller;
  text.local = side(true, entry.LocalIP(), entry.LocalPort(), entry.LocalScopeId(), named);
  text.remote =
      side(e.hasPeer(), entry.RemoteIP(), entry.RemotePort(), entry.RemoteScopeId(), named);
  text.pid = entry.Pid();
  text.owner = e.owner;
  text.numbers = numbers_;
  text.statistics = numbers_ ? e.statistics : nullptr;
  text.netns = e.netns;
  if (e.netns != nullptr) text.netnsText = namespaceText(*e.netns);
  text.service = e.service;
  if (e.service != nullptr) text.unit = unitText(*e.service);
  return text;
}

namespace {

std::string numberOrDash(std::optional<std::uint64_t> n) {
  return n ? numberText(*n) : std::string(noText);
}

std::string millisecondsOrDash(std::optional<std::uint64_t> microseconds) {
  return microseconds ? millisecondsText(*microseconds) : std::string(noText);
}

}  // namespace

std::string millisecondsText(std::uint64_t microseconds) {
  // Divided as a double to keep the fraction: 1500 gives 1.5.
  return numberText(static_cast<double>(microseconds) / 1000);
}

std::string receiveQueueText(const ConnectionStatistics* numbers) {
  if (numbers == nullptr) return std::string(noText);
  // The presence of an accept queue selects it, not its size: an empty one shows 0.
  return numberOrDash(numbers->acceptQueue ? numbers->acceptQueue : numbers->receiveQueue);
}

std::string sendQueueText(const ConnectionStatistics* numbers) {
  if (numbers == nullptr) return std::string(noText);
  // Tests acceptQueue, as receiveQueueText does, so that both cells describe the same pair; a
  // missing limit then shows as "-".
  return numberOrDash(numbers->acceptQueue ? numbers->acceptQueueLimit : numbers->sendQueue);
}

void appendInfoCells(std::vector<std::string>& cells, const ConnectionStatistics* numbers) {
  // Null numbers become an empty set, so a row still gets its twelve cells, each "-". The cells
  // must be pushed in the order of infoHeaders.
  const ConnectionStatistics s = numbers != nullptr ? *numbers : ConnectionStatistics{};
  cells.push_back(millisecondsOrDash(s.smoothedRtt));
  cells.push_back(millisecondsOrDash(s.rttVariance));
  // ss's cwnd counts segments; the library's, bytes.
  const bool segments = s.congestionWindow && s.maxSegmentSize && *s.maxSegmentSize != 0;
  // Whole segments only: 14480 bytes at a segment size of 1448 give 10. An unknown or zero segment
  // size gives "-" instead of a division by zero.
  cells.push_back(segments ? numberText(*s.congestionWindow / *s.maxSegmentSize)
                           : std::string(noText));
  for (const auto& n : {s.bytesSent, s.bytesReceived, s.segmentsSent, s.segmentsReceived,
                        s.retransmittedSegments}) {
    cells.push_back(numberOrDash(n));
  }
  // Bytes to bits: 125000 becomes 1000000.
  cells.push_back(s.deliveryRate ? numberText(*s.deliveryRate * 8) : std::string(noText));
  for (const auto& n : {s.busyTime, s.receiveWindowLimitedTime, s.sendBufferLimitedTime})
    cells.push_back(millisecondsOrDash(n));
}

}  // namespace iphelper::stat
