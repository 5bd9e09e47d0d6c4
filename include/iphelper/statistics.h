#pragma once

// Each endpoint's numbers, as `ss -i` and TCPView show them: a TCP
// connection's queues, bytes and segments, retransmissions, round-trip time,
// congestion window and delivery rate; a listener's accept queue; a UDP
// socket's queues.

#include <cstdint>
#include <optional>
#include <vector>

#include <iphelper/error.h>
#include <iphelper/export.h>
#include <iphelper/iphelper.h>

namespace iphelper {

// The numbers of one endpoint. Each is empty where the system does not give
// it, never 0 in its place: Windows keeps numbers for TCP connections alone,
// and only those whose collection is on (CollectStatistics); an older Linux
// kernel gives fewer. Bytes, bytes per second and microseconds.
struct ConnectionStatistics {
  // Bytes received and not yet read by the owner; a UDP socket's queued
  // datagrams with their overhead (Linux). ss's Recv-Q.
  std::optional<std::uint64_t> receiveQueue;
  // Bytes written and not yet acknowledged by the peer, unsentBytes among
  // them; a UDP socket's queued datagrams (Linux). ss's Send-Q.
  std::optional<std::uint64_t> sendQueue;
  std::optional<std::uint64_t> unsentBytes;
  // A listener's connections waiting for accept, and the most it queues
  // (Linux; ss shows them as a listener's Recv-Q and Send-Q).
  std::optional<std::uint64_t> acceptQueue;
  std::optional<std::uint64_t> acceptQueueLimit;
  // Bytes sent and acknowledged by the peer, and bytes received.
  std::optional<std::uint64_t> bytesSent;
  std::optional<std::uint64_t> bytesReceived;
  // Segments sent (retransmissions among them) and received, and retransmitted.
  std::optional<std::uint64_t> segmentsSent;
  std::optional<std::uint64_t> segmentsReceived;
  std::optional<std::uint64_t> retransmittedSegments;
  // The smoothed round-trip time, its variance and the least one measured,
  // in microseconds (Windows' smoothed one in whole milliseconds).
  std::optional<std::uint64_t> smoothedRtt;
  std::optional<std::uint64_t> rttVariance;
  std::optional<std::uint64_t> minimumRtt;
  // The congestion window and the size of the segments sent, in bytes.
  std::optional<std::uint64_t> congestionWindow;
  std::optional<std::uint64_t> maxSegmentSize;
  // The receive window that the peer offers, in bytes.
  std::optional<std::uint64_t> peerReceiveWindow;
  // Bytes per second: Linux's delivery rate, Windows' estimate of the
  // outbound bandwidth.
  std::optional<std::uint64_t> deliveryRate;
  // Microseconds busy sending (Linux), limited by the peer's receive window,
  // and limited by the send buffer (Linux).
  std::optional<std::uint64_t> busyTime;
  std::optional<std::uint64_t> receiveWindowLimitedTime;
  std::optional<std::uint64_t> sendBufferLimitedTime;

  friend bool operator==(const ConnectionStatistics&, const ConnectionStatistics&) = default;
};

// An endpoint with its numbers.
struct EntryWithStatistics {
  connectionEntry entry;
  ConnectionStatistics statistics;
};

// The result of GetTablesWithStatistics: with `err`, both lists are empty.
struct TablesWithStatistics {
  std::vector<EntryWithStatistics> connections;  // as GetTablesWithPeers
  std::vector<EntryWithStatistics> listeners;
  Error err;
  // Why numbers that the system keeps are missing, where some are, the lists
  // whole all the same: its statistics entry points missing, their collection
  // off for some connections (Windows), a statistics call that failed.
  Error statisticsErr;
};

// The numbers of one table's endpoints beside the table, in its order:
// connections[i] those of its i-th connection, listeners[i] of its i-th
// listener (TakeSnapshots' with statistics, namespaces.h).
struct TableStatistics {
  std::vector<ConnectionStatistics> connections;
  std::vector<ConnectionStatistics> listeners;
  Error err;  // as TablesWithStatistics::statisticsErr
};

// The table of GetTablesWithPeers, each endpoint with its numbers, which
// belong to the socket that the table holds during the call. The Linux
// library gives the rows and their numbers in one read of each of the
// kernel's tables (a socket that only its search for skipped sockets found
// comes without numbers); Windows, which keeps them for TCP connections only,
// answers one call of each kind of statistics for each connection, made after
// the table's, and gives none for a connection that closed meanwhile. Errors
// as GetTables.
[[nodiscard]] IPHELPER_EXPORT TablesWithStatistics GetTablesWithStatistics(const IPHelper& iph,
                                                                           std::uint8_t protocol,
                                                                           std::uint8_t ipVersion);

// The result of StatisticsOf: the numbers there are, and the error that says
// why others are missing or, where the look-up failed, why all are.
struct FoundStatistics {
  ConnectionStatistics statistics;
  Error err;
};

// The numbers of one TCP connection (not a listener), looked up by its ends
// through the system's extended TCP statistics; "no such connection" for
// one that has gone, "statistics are kept for TCP connections only" for a
// listener or a UDP endpoint.
[[nodiscard]] IPHELPER_EXPORT FoundStatistics StatisticsOf(const IPHelper& iph,
                                                           const connectionEntry& connection);

// Switches the collection of every kind of statistics on for one TCP
// connection, where the system keeps them only when asked (Windows: an
// administrator may; the collection lasts as long as the connection, beyond
// the caller's process). The library never does so by itself. Linux keeps
// them always: there it only checks that the connection is there. Fails with
// the system's refusal ("statistics collection refused: Access is denied.").
[[nodiscard]] IPHELPER_EXPORT Error CollectStatistics(const IPHelper& iph,
                                                      const connectionEntry& connection);

}  // namespace iphelper
