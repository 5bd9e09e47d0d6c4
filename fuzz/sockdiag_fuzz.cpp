// The netlink reply parser on any bytes, as if the kernel had sent them, with
// and without each socket's numbers, and the reply to a look-up of one.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/kernel/sockdiag.h"
#include "platform/linux/kernel/socket_statistics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint32_t sequence, portId;
  std::memcpy(&sequence, data, 4);
  std::memcpy(&portId, data + 4, 4);
  // An exact copy, so that a read past the datagram shows.
  const std::vector<std::uint8_t> datagram(data + 8, data + size);
  iphelper::platform::kernel::SocketRecords out;
  const auto progress = iphelper::platform::kernel::parseSockDiag(datagram, sequence, portId, out);
  if (progress.error < 0 || (progress.error != 0 && !progress.done)) std::abort();
  if (out.size() > datagram.size() / 16) std::abort();  // every record came from a whole message
  // With numbers: one for each record, and the same records where it reads on.
  iphelper::platform::kernel::SocketRecords again;
  std::vector<iphelper::platform::kernel::SocketStatistics> numbers;
  const auto withNumbers =
      iphelper::platform::kernel::parseSockDiag(datagram, sequence, portId, again, &numbers);
  if (again.size() != numbers.size() || again.size() > out.size()) std::abort();
  if (withNumbers.error == 0 && (progress.error != 0 || again.size() != out.size())) std::abort();
  iphelper::platform::kernel::FoundConnection found;
  const auto reply =
      iphelper::platform::kernel::parseConnectionReply(datagram, sequence, portId, found);
  if (found.error < 0 || (!reply.done && found.error != 0) ||
      (reply.done && reply.error != found.error))
    std::abort();
  return 0;
}
