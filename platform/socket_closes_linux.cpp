// The kernel's socket-destroy notifications over a netlink socket of
// NETLINK_SOCK_DIAG bound to the four destroy groups.

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/base/windows_code.h"
#include "platform/linux/kernel/descriptor.h"
#include "platform/linux/kernel/sock_destroy.h"
#include "platform/socket_closes.h"
#include "platform/syslib.h"

namespace iphelper::platform {
namespace {

// A receive buffer of this size holds some 5,000 reports of 380 bytes (their
// size with the kernel's overhead is about twice that): a busy machine's
// closes for a refresh. Beyond rmem_max it takes CAP_NET_ADMIN; without, the
// default buffer holds a few hundred.
constexpr int receiveBuffer = 4 << 20;
constexpr std::size_t datagramSize = std::size_t{64} * 1024;

Error systemError(int error) {
  return Errorf("cannot subscribe to closing sockets: %s",
                {systemErrorText(base::windowsCode(error))});
}

class KernelCloses final : public SocketCloses {
 public:
  explicit KernelCloses(int fd) : socket_(fd), buffer_(datagramSize) {}

  Taken take(std::vector<ClosedSocket>& out) override {
    const auto taken = kernel::takeDestroyed(
        [this](std::span<std::uint8_t> into) -> long {
          sockaddr_nl sender{};
          socklen_t senderSize = sizeof sender;
          const ssize_t received = ::recvfrom(socket_.get(), into.data(), into.size(), MSG_DONTWAIT,
                                              reinterpret_cast<sockaddr*>(&sender), &senderSize);
          if (received < 0) return -errno;
          return senderSize == sizeof sender && sender.nl_pid == 0 ? received : 0;
        },
        buffer_, out);
    Taken result{taken.lost, {}};
    if (taken.error != 0) {
      result.err = Errorf("cannot read the closing sockets: %s",
                          {systemErrorText(base::windowsCode(taken.error))});
    }
    return result;
  }

 private:
  kernel::Descriptor socket_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

OpenedCloses openSocketCloses() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return {nullptr, systemError(errno)};
  auto closes = std::make_unique<KernelCloses>(fd);
  // Without CAP_NET_ADMIN, as large as the system lets anyone have; reports
  // that a smaller buffer drops are told as lost all the same.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_nl groups{};
  groups.nl_family = AF_NETLINK;
  groups.nl_groups = kernel::destroyGroups();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&groups), sizeof groups) != 0) {
    return {nullptr, systemError(errno)};
  }
  return {std::move(closes), {}};
}

}  // namespace iphelper::platform
