#pragma once

// Internal to iphelper-stat, reachable by its tests: the one set of texts
// that the table, JSON, the summary, the watch's lines and view and the
// Prometheus exposition show of an endpoint. The facts are gathered first,
// as values; each output then writes them in its own form.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "process/stat/stat.h"
#include "process/stat/text.h"

namespace iphelper::stat {

// "tcp" or "udp".
[[nodiscard]] std::string_view protocolText(std::uint8_t protocol) noexcept;
// "tcp", "tcp6", "udp" or "udp6": the table's Proto column.
[[nodiscard]] std::string_view protoText(std::uint8_t protocol, std::uint8_t ipVersion) noexcept;
// The TCP state's name; "" for UDP and for a state that has no name.
[[nodiscard]] std::string_view stateText(std::uint8_t protocol, TcpState state) noexcept;

// Interface names by index, each asked of the system once.
class InterfaceNames {
 public:
  explicit InterfaceNames(std::function<std::string(std::uint32_t)> lookup = {})
      : lookup_(std::move(lookup)) {}

  // The name of interface `index`; "" for 0 and where there is none. The
  // name stays valid as long as the object.
  const std::string& nameOf(std::uint32_t index);

 private:
  std::function<std::string(std::uint32_t)> lookup_;
  std::unordered_map<std::uint32_t, std::string> names_;
};

// One side of an endpoint.
struct SideText {
  bool present = false;  // no peer: a listener, a UDP socket not connected
  std::string address;   // addressText: no brackets, no scope
  std::uint16_t port = 0;
  bool scoped = false;  // an IPv6 side, which has a scope id (0: none)
  std::uint32_t scopeId = 0;
  std::string_view interfaceName;  // the scope's interface name; "" where none
  // The scope as every output writes it after "%": the interface's name, or
  // the number; "" for none.
  std::string scope;

  // As the table and the change lines write it: "10.0.0.1:22",
  // "[fe80::1%eth0]:22" (the scope escaped as a name), "*:*" for no side.
  [[nodiscard]] std::string endpoint() const;
};

// What every output shows of one endpoint.
struct EndpointText {
  std::string_view protocol;  // protocolText
  std::string_view proto;     // protoText
  std::uint8_t family = 4;    // 4 or 6
  std::string_view state;     // stateText
  bool listener = false;      // Endpoint::listening
  SideText local, remote;
  std::int64_t pid = 0;
  const OwnerInfo* owner = nullptr;  // none where unknown
  bool numbers = false;  // the outputs show the numbers (-i): none, where they were not read
  const ConnectionStatistics* statistics = nullptr;
  // With -N and --all-namespaces: the namespace it was read in (its Netns
  // text), and its owner's service (none where unknown).
  const NetworkNamespace* netns = nullptr;
  std::string netnsText;
  const Service* service = nullptr;
  std::string unit;  // unitText; "" where unknown
};

// The texts of endpoints, with interface names from `interfaceName`, each
// asked once for the object's lifetime (the texts point into it); with
// `numbers`, each with its numbers (-i). The scope of an endpoint read in
// another namespace than the caller's is its number: the caller's names
// of interfaces are not that namespace's.
class EndpointTexts {
 public:
  explicit EndpointTexts(std::function<std::string(std::uint32_t)> interfaceName = {},
                         bool numbers = false)
      : interfaces_(std::move(interfaceName)), numbers_(numbers) {}

  [[nodiscard]] EndpointText of(const Endpoint& endpoint);
  [[nodiscard]] bool numbers() const noexcept { return numbers_; }

 private:
  SideText side(bool present, const ipAddress& ip, std::uint16_t port, std::uint32_t scopeId,
                bool named);

  InterfaceNames interfaces_;
  bool numbers_;
};

// The Recv-Q and Send-Q cells as ss writes them: a listener's accept queue
// and its limit, another endpoint's queues; "-" where the system gives none.
[[nodiscard]] std::string receiveQueueText(const ConnectionStatistics* numbers);
[[nodiscard]] std::string sendQueueText(const ConnectionStatistics* numbers);

// The headers of the columns that -i adds after Recv-Q and Send-Q, as ss -i
// names the numbers, and their cells: the round-trip time and its
// variance in milliseconds, the congestion window in segments, bytes
// acknowledged and received, segments sent and received, retransmitted
// segments, the delivery rate in bits per second, and the milliseconds busy
// sending, limited by the peer's window and by the send buffer; "-" where
// the system gives none.
inline constexpr std::array<std::string_view, 12> infoHeaders = {
    "rtt",     "rttvar",  "cwnd",          "bytes_acked", "bytes_received", "segs_out",
    "segs_in", "retrans", "delivery_rate", "busy",        "rwnd_limited",   "sndbuf_limited"};
void appendInfoCells(std::vector<std::string>& cells, const ConnectionStatistics* numbers);

// Microseconds as milliseconds, the shortest text that reads back ("0.05", "12").
[[nodiscard]] std::string millisecondsText(std::uint64_t microseconds);

// The object of --json for one endpoint, on one line, appended: every key
// in a fixed order, null where the endpoint has no such value; each byte of
// a name that is not UTF-8 as U+FFFD. With the numbers (-i), their keys
// after the others: receive_queue, send_queue, unsent_bytes, accept_queue,
// accept_queue_limit, bytes_acked, bytes_received, segments_sent,
// segments_received, retransmitted_segments, rtt_us, rtt_variance_us,
// min_rtt_us, cwnd_bytes, mss, snd_wnd, delivery_rate_bps, busy_us,
// rwnd_limited_us, sndbuf_limited_us. With a namespace (-N,
// --all-namespaces), after them: netns (its inode), netns_name, unit,
// container_id and pod_uid.
void appendJson(std::string& out, const EndpointText& endpoint);
// A JSON string as appendJson writes names, or null for none, appended.
void appendJsonString(std::string& out, std::optional<std::string_view> text);

}  // namespace iphelper::stat
