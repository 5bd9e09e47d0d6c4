#pragma once

// The sockets that the system reports as it destroys them: on Linux the
// kernel's socket-destroy notifications (the sock_diag multicast groups, open
// to every user); Windows has no such report. One source file per
// operating system.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/error.h"

namespace iphelper::platform {

// One destroyed TCP or UDP socket, as the system describes it.
struct ClosedSocket {
  std::uint8_t protocol = 0;             // 6 (TCP) or 17 (UDP)
  std::uint8_t ipVersion = 0;            // 4 or 6
  std::array<std::uint8_t, 16> local{};  // network order; IPv4 in the first 4 bytes
  std::array<std::uint8_t, 16> remote{};
  std::uint16_t localPort = 0;  // host order
  std::uint16_t remotePort = 0;
  std::uint32_t scopeId = 0;  // the interface of an IPv6 socket
};

// A subscription to the reports of destroyed sockets in the calling thread's
// network namespace, from the moment it is opened. Used by one thread at a time.
class SocketCloses {
 public:
  virtual ~SocketCloses() = default;

  struct Taken {
    bool lost = false;  // the system dropped reports that were not taken in time
    Error err;
  };
  // Appends to `out` every report that has arrived, without waiting.
  [[nodiscard]] virtual Taken take(std::vector<ClosedSocket>& out) = 0;
};

// The result of openSocketCloses: exactly one of the two is present.
struct OpenedCloses {
  std::unique_ptr<SocketCloses> closes;
  Error err;
};

// Subscribes to the system's reports; fails where it has none or refuses them.
[[nodiscard]] OpenedCloses openSocketCloses();

}  // namespace iphelper::platform
