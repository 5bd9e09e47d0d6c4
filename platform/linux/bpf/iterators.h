#pragma once

// The kernel's BPF iterators as a second way to read the socket tables and
// their owners: programs (iterators.bpf.c) that walk the sockets of the
// reader's network namespace (iter/tcp, iter/udp) and the open files of the
// reader's pid namespace (iter/task_file), loaded once by the light skeleton
// that bpftool makes of them at build time (load.cpp), whose loader program
// the kernel runs: no library is linked or opened for them. A build without
// clang, bpftool or libbpf-dev has load_absent.cpp in place of load.cpp,
// whose load says so.

#include <array>
#include <cstdint>
#include <functional>

#include <iphelper/error.h>

#include "platform/linux/bpf/qualification.h"
#include "platform/linux/kernel/sockdiag.h"
#include "platform/linux/kernel/socket_record.h"

namespace iphelper::platform::bpf {

// How to load.
struct LoadOptions {
  // The programs that read both families in one walk (AF_UNSPEC), and the
  // owners of every table at once, too, which the library does not take:
  // each program kept is a descriptor held.
  bool bothFamilies = false;
};

// The programs, loaded once, then read by any thread.
//
// Threading and lifetime: load() runs once, before any read, on one thread;
// the reads only read what load() set, so that any number of threads may
// read at once once the load's end is published to them (the library does
// so with an atomic). Each read makes its own iterator (a link, then the
// iterator's descriptor, by the bpf system call itself, not through libbpf)
// on the calling thread and closes both before it returns: iter/tcp and
// iter/udp walk the network namespace, and iter/task_file the pid
// namespace, of the thread that makes the iterator, so no read uses a
// descriptor made elsewhere. The programs are descriptors of this process:
// nothing is pinned, and they go when the object does or the process ends.
// Throws nothing.
class Iterators {
 public:
  Iterators() = default;
  ~Iterators();
  Iterators(const Iterators&) = delete;
  Iterators& operator=(const Iterators&) = delete;

  // Loads the programs and keeps those whose iterators qualify (see
  // qualify), and the owners' program; an error where this build left the
  // iterators out, where the kernel is older than the programs' kfunc and
  // relocations (6.2), or where the kernel refuses (no CAP_BPF with
  // CAP_PERFMON, nor CAP_SYS_ADMIN; a user namespace; no kernel type
  // information; lockdown; the verifier; a limit on descriptors), and then
  // nothing stays loaded. Nothing is printed, and no limit of the process
  // is changed. A second call returns the first one's answer.
  [[nodiscard]] Error load(const LoadOptions& options = {});

  [[nodiscard]] bool loaded() const noexcept { return programs_[tcp4OwnersProgram] >= 0; }
  // What the kernel offers; all false until load() succeeded.
  [[nodiscard]] const Qualification& qualification() const noexcept { return qualification_; }
  // The facts the qualification came from.
  [[nodiscard]] const KernelFacts& facts() const noexcept { return facts_; }

  // Each socket descriptor of an IPv4 or IPv6 socket held by a thread-group
  // leader, as (socket inode, pid), the pid as the calling thread's pid
  // namespace numbers it; processes that namespace does not see are left
  // out. A socket held by several processes comes once for each (the caller
  // keeps the lowest). Returns 0 when the walk ended, or the errno that
  // stopped it: then what was handed over is a part and must be thrown away.
  // ENOTSUP before a load, or where owners do not qualify. The read costs a
  // walk of every open file the namespace sees, whatever the table.
  [[nodiscard]] int readOwners(
      const std::function<void(std::uint32_t inode, std::uint32_t pid)>& each) const;
  // readOwners of the sockets of one table alone: of `protocol`
  // (IPPROTO_TCP: stream sockets; IPPROTO_UDP: datagram ones) and `family`
  // (AF_INET, AF_INET6), whose walk hands over no other. EINVAL for another
  // protocol or family.
  [[nodiscard]] int readOwners(
      std::uint8_t protocol, std::uint8_t family,
      const std::function<void(std::uint32_t inode, std::uint32_t pid)>& each) const;

  // The sockets of `protocol` (IPPROTO_TCP, IPPROTO_UDP) and `family`
  // (AF_INET, AF_INET6, or AF_UNSPEC for both, where loaded with
  // bothFamilies) in the states `sockets`
  // takes, of the calling thread's network namespace, TIME_WAIT and request
  // (SYN_RECV) sockets included, their states and inodes as sock_diag gives
  // them. Each read walks every bucket of the protocol's tables, whatever the
  // family: a reader of both families reads both at once. Returns as
  // readOwners does; ENOTSUP where that protocol's tables do not qualify (or
  // for AF_UNSPEC, where not loaded), EINVAL for another protocol or family.
  [[nodiscard]] int readSockets(std::uint8_t protocol, std::uint8_t family, kernel::Sockets sockets,
                                const std::function<void(const kernel::SocketRecord&)>& each) const;
  // readSockets of one family (AF_INET, AF_INET6), each socket with its
  // numbers as sock_diag gives them with INET_DIAG_INFO (record_numbers.h),
  // by programs of their own, so that a read without them writes no more
  // than before. The busy time and the times limited by the receiver or the
  // send buffer are given where the load learnt the length of the kernel's
  // tick. ENOTSUP, besides where readSockets answers it, where the running
  // kernel lacks a field of struct sock, tcp_sock or udp_sock that the
  // numbers are computed from (the programs still load), once the read has
  // handed over what it read before it found that out, to be thrown away.
  [[nodiscard]] int readSocketsWithStatistics(std::uint8_t protocol, std::uint8_t family,
                                              kernel::Sockets sockets,
                                              const kernel::EachWithStatistics& each) const;

 private:
  // The programs by what they walk; each read's family is the program's own.
  enum Program : std::uint8_t {
    ownersProgram,
    tcp4Program,
    tcp6Program,
    tcpProgram,
    udp4Program,
    udp6Program,
    udpProgram,
    tcp4OwnersProgram,
    tcp6OwnersProgram,
    udp4OwnersProgram,
    udp6OwnersProgram,
    tcp4NumbersProgram,
    tcp6NumbersProgram,
    udp4NumbersProgram,
    udp6NumbersProgram,
    programCount
  };
  // The programs' descriptors, -1 where not kept.
  std::array<int, programCount> programs_{-1, -1, -1, -1, -1, -1, -1, -1,
                                          -1, -1, -1, -1, -1, -1, -1};
  // USEC_PER_SEC / HZ, as the load found it; 0 where it could not.
  std::uint32_t usecsPerTick_ = 0;
  Qualification qualification_;
  KernelFacts facts_;
  Error loadError_;
  bool tried_ = false;
};

}  // namespace iphelper::platform::bpf
