// The loaded programs' reads, by the bpf system call itself: what every build
// has, whether it loads the programs (load.cpp) or left them out
// (load_absent.cpp).

#include "platform/linux/bpf/iterators.h"

#include <linux/bpf.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/linux/bpf/iterator_records.h"
#include "platform/linux/bpf/record_numbers.h"
#include "platform/linux/kernel/descriptor.h"

namespace iphelper::platform::bpf {
namespace {

using kernel::Descriptor;

static_assert(sizeof(iphelper_socket_record) == 48);
static_assert(sizeof(iphelper_owner_record) == 8);
static_assert(sizeof(iphelper_numbers_record) == 176);

int bpfCall(int command, bpf_attr& attr) {
  return static_cast<int>(::syscall(__NR_bpf, command, &attr, sizeof attr));
}

// A link of the iterator program `program`, and an iterator of that link:
// both made by the calling thread, whose namespaces the iterator walks.
int linkOf(int program) {
  bpf_attr attr{};
  attr.link_create.prog_fd = static_cast<std::uint32_t>(program);
  attr.link_create.attach_type = BPF_TRACE_ITER;
  return bpfCall(BPF_LINK_CREATE, attr);
}

int iteratorOf(int link) {
  bpf_attr attr{};
  attr.iter_create.link_fd = static_cast<std::uint32_t>(link);
  return bpfCall(BPF_ITER_CREATE, attr);
}

// Reads the iterator of `program` to its end, handing `each` every whole
// record of `Record`. Returns 0 at the end, or the errno that stopped it.
template <class Record, class Each>
int readIterator(int program, const Each& each) {
  const Descriptor link(linkOf(program));
  if (link.get() < 0) return errno;
  const Descriptor iterator(iteratorOf(link.get()));
  if (iterator.get() < 0) return errno;
  // One read takes what the iterator holds, up to its 32 KiB buffer; a
  // record that a short read cut is kept for the next.
  constexpr std::size_t bufferBytes = std::size_t{32} * 1024 + sizeof(Record);
  const auto buffer = std::make_unique<std::uint8_t[]>(bufferBytes);
  std::size_t kept = 0;
  for (;;) {
    const ssize_t got = ::read(iterator.get(), buffer.get() + kept, bufferBytes - kept);
    if (got < 0) {
      // EAGAIN: the kernel stopped after a million objects that wrote
      // nothing, keeping its place.
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno;
    }
    if (got == 0) return kept == 0 ? 0 : EPROTO;
    const std::size_t filled = kept + static_cast<std::size_t>(got);
    const std::size_t whole = filled - filled % sizeof(Record);
    for (std::size_t at = 0; at < whole; at += sizeof(Record)) {
      Record record;
      std::memcpy(&record, buffer.get() + at, sizeof record);
      each(record);
    }
    kept = filled - whole;
    std::memmove(buffer.get(), buffer.get() + whole, kept);
  }
}

kernel::SocketRecord socketRecord(const iphelper_socket_record& from) {
  kernel::SocketRecord to;
  std::memcpy(to.local.data(), from.local, sizeof from.local);
  std::memcpy(to.remote.data(), from.remote, sizeof from.remote);
  to.localPort = from.local_port;
  to.remotePort = from.remote_port;
  to.interface = from.interface;
  to.inode = from.inode;
  to.state = from.state;
  to.family = from.family;
  return to;
}

}  // namespace

Iterators::~Iterators() {
  for (const int program : programs_) {
    if (program >= 0) ::close(program);
  }
}

int Iterators::readOwners(
    const std::function<void(std::uint32_t inode, std::uint32_t pid)>& each) const {
  if (!qualification_.owners || programs_[ownersProgram] < 0) return ENOTSUP;
  return readIterator<iphelper_owner_record>(
      programs_[ownersProgram],
      [&each](const iphelper_owner_record& record) { each(record.inode, record.pid); });
}

int Iterators::readOwners(
    std::uint8_t protocol, std::uint8_t family,
    const std::function<void(std::uint32_t inode, std::uint32_t pid)>& each) const {
  if ((protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) ||
      (family != AF_INET && family != AF_INET6))
    return EINVAL;
  if (!qualification_.owners) return ENOTSUP;
  const bool tcp = protocol == IPPROTO_TCP, v4 = family == AF_INET;
  const Program program = tcp ? (v4 ? tcp4OwnersProgram : tcp6OwnersProgram)
                              : (v4 ? udp4OwnersProgram : udp6OwnersProgram);
  return readIterator<iphelper_owner_record>(
      programs_[program],
      [&each](const iphelper_owner_record& record) { each(record.inode, record.pid); });
}

int Iterators::readSockets(std::uint8_t protocol, std::uint8_t family, kernel::Sockets sockets,
                           const std::function<void(const kernel::SocketRecord&)>& each) const {
  if ((protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) ||
      (family != AF_INET && family != AF_INET6 && family != AF_UNSPEC))
    return EINVAL;
  const bool tcp = protocol == IPPROTO_TCP;
  if (!(tcp ? qualification_.tcpTables : qualification_.udpTables)) return ENOTSUP;
  const Program program = family == AF_INET    ? (tcp ? tcp4Program : udp4Program)
                          : family == AF_INET6 ? (tcp ? tcp6Program : udp6Program)
                                               : (tcp ? tcpProgram : udpProgram);
  if (programs_[program] < 0) return ENOTSUP;
  return readIterator<iphelper_socket_record>(
      programs_[program], [&each, sockets](const iphelper_socket_record& record) {
        if (kernel::takes(sockets, record.state)) each(socketRecord(record));
      });
}

int Iterators::readSocketsWithStatistics(std::uint8_t protocol, std::uint8_t family,
                                         kernel::Sockets sockets,
                                         const kernel::EachWithStatistics& each) const {
  if ((protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) ||
      (family != AF_INET && family != AF_INET6))
    return EINVAL;
  const bool tcp = protocol == IPPROTO_TCP, v4 = family == AF_INET;
  if (!(tcp ? qualification_.tcpTables : qualification_.udpTables)) return ENOTSUP;
  const Program program = tcp ? (v4 ? tcp4NumbersProgram : tcp6NumbersProgram)
                              : (v4 ? udp4NumbersProgram : udp6NumbersProgram);
  if (programs_[program] < 0) return ENOTSUP;
  const std::uint32_t tick = usecsPerTick_;
  bool fieldsMissing = false;
  const int error = readIterator<iphelper_numbers_record>(
      programs_[program],
      [&each, sockets, tick, &fieldsMissing](const iphelper_numbers_record& record) {
        if (record.kind == IPHELPER_NO_FIELDS) fieldsMissing = true;
        if (!fieldsMissing && kernel::takes(sockets, record.socket.state))
          each(socketRecord(record.socket), numbersOf(record, tick));
      });
  // The kernel lacks a field that the numbers need: no table of them here.
  return error == 0 && fieldsMissing ? ENOTSUP : error;
}

}  // namespace iphelper::platform::bpf
