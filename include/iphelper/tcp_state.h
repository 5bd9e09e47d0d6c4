#pragma once

// The states of a TCP endpoint.

#include <cstdint>

namespace iphelper {

// A TCP endpoint's state, with Windows' MIB_TCP_STATE numbers; None for UDP.
// A table may hold a number outside these: it is kept as it is.
enum class TcpState : std::uint32_t {
  None = 0,
  Closed = 1,
  Listen = 2,
  SynSent = 3,
  SynRcvd = 4,
  Established = 5,
  FinWait1 = 6,
  FinWait2 = 7,
  CloseWait = 8,
  Closing = 9,
  LastAck = 10,
  TimeWait = 11,
  DeleteTcb = 12,
};

}  // namespace iphelper
