// entry-statistics: every TCP endpoint of both families with its numbers, a
// line each ("-" for a number not given), then why numbers are missing, and
// for each connection what switching its collection on gave, so that tests
// can check the statistics on a system's own library.

#include <cstdio>
#include <optional>
#include <string>

#include <iphelper/statistics.h>
#include "platform/output.h"

namespace {

std::string number(const std::optional<std::uint64_t>& n) {
  return n ? std::to_string(*n) : std::string("-");
}

}  // namespace

int main() {
  using namespace iphelper;
  platform::prepareStandardStreams();
  const auto [iph, err] = New();
  if (err) {
    std::printf("error: %s\n", std::string(err.text()).c_str());
    return 2;
  }
  for (const auto version : {IPv4, IPv6}) {
    const TablesWithStatistics tables = GetTablesWithStatistics(*iph, TCP, version);
    if (tables.err) {
      std::printf("error: %s\n", std::string(tables.err.text()).c_str());
      return 2;
    }
    for (const auto* list : {&tables.connections, &tables.listeners}) {
      for (const auto& [e, s] : *list) {
        std::printf(
            "%s rq=%s sq=%s unsent=%s accept=%s/%s bytes=%s/%s segs=%s/%s retrans=%s rtt=%s/%s "
            "minrtt=%s cwnd=%s mss=%s peerwnd=%s rate=%s busy=%s rwnd=%s sndbuf=%s\n",
            e.String().c_str(), number(s.receiveQueue).c_str(), number(s.sendQueue).c_str(),
            number(s.unsentBytes).c_str(), number(s.acceptQueue).c_str(),
            number(s.acceptQueueLimit).c_str(), number(s.bytesSent).c_str(),
            number(s.bytesReceived).c_str(), number(s.segmentsSent).c_str(),
            number(s.segmentsReceived).c_str(), number(s.retransmittedSegments).c_str(),
            number(s.smoothedRtt).c_str(), number(s.rttVariance).c_str(),
            number(s.minimumRtt).c_str(), number(s.congestionWindow).c_str(),
            number(s.maxSegmentSize).c_str(), number(s.peerReceiveWindow).c_str(),
            number(s.deliveryRate).c_str(), number(s.busyTime).c_str(),
            number(s.receiveWindowLimitedTime).c_str(), number(s.sendBufferLimitedTime).c_str());
      }
    }
    if (tables.statisticsErr)
      std::printf("missing: %s\n", std::string(tables.statisticsErr.text()).c_str());
    for (const auto& connection : tables.connections) {
      const Error collect = CollectStatistics(*iph, connection.entry);
      std::printf("collect %s: %s\n", connection.entry.String().c_str(),
                  collect ? std::string(collect.text()).c_str() : "on");
    }
  }
  return 0;
}
