#pragma once

// The kernel's BPF iterators as a second way to read the socket tables and
// their owners: programs (iterators.bpf.c) that walk the sockets of the
// reader's network namespace (iter/tcp, iter/udp) and the open files of the
// reader's pid namespace (iter/task_file), loaded once with libbpf from the
// skeleton made at build time.

#include <cstdint>
#include <functional>
#include <string>

#include <iphelper/error.h>

#include "platform/linux/bpf/qualification.h"
#include "platform/linux/kernel/sockdiag.h"
#include "platform/linux/kernel/socket_record.h"

struct iterators;  // the skeleton (bpftool gen skeleton), in iterators.cpp alone

namespace iphelper::platform::bpf {

// Where a root-made copy of the few kernel types the programs need may be
// kept (bpftool gen min_core_btf), one per kernel release and boot:
// /run/iphelper/btf/RELEASE-BOOT_ID.btf. Empty where the release or the boot
// id cannot be read.
[[nodiscard]] std::string keptTypesPath();

// How to load.
struct LoadOptions {
  // A file of the kernel types the programs need, used in place of parsing
  // the kernel's whole type information where it is there, owned by root and
  // writable by nobody else, with its folder; otherwise ignored. Empty: none.
  std::string keptTypes;
};

// The programs, loaded once, then read by any thread.
//
// Threading and lifetime: load() runs once, before any read, on one thread;
// the reads only read what load() set, so that any number of threads may
// read at once. Each read makes its own iterator (a link, then the
// iterator's descriptor) on the calling thread and closes both before it
// returns: iter/tcp and iter/udp walk the network namespace, and
// iter/task_file the pid namespace, of the thread that makes the iterator,
// so no read uses a descriptor made elsewhere. The programs are descriptors
// of this process: nothing is pinned, and they go when the object does or
// the process ends. Throws nothing.
class Iterators {
 public:
  Iterators() = default;
  ~Iterators();
  Iterators(const Iterators&) = delete;
  Iterators& operator=(const Iterators&) = delete;

  // Opens and loads the programs whose iterators qualify (see qualify), and
  // the owners' program; an error where the kernel is older than the
  // programs' helpers, or where libbpf or the kernel refuses (no CAP_BPF
  // with CAP_PERFMON, nor CAP_SYS_ADMIN; a user namespace; no kernel type
  // information; lockdown; the verifier), and then nothing stays loaded.
  // libbpf's messages are discarded meanwhile (its print function is the
  // process's: the one before is put back). A second call returns the first
  // one's answer.
  [[nodiscard]] Error load(const LoadOptions& options = {});

  [[nodiscard]] bool loaded() const noexcept { return skeleton_ != nullptr; }
  // What the kernel offers; all false until load() succeeded.
  [[nodiscard]] const Qualification& qualification() const noexcept { return qualification_; }
  // The facts the qualification came from.
  [[nodiscard]] const KernelFacts& facts() const noexcept { return facts_; }
  // Whether load() took the kept types rather than the kernel's whole type information.
  [[nodiscard]] bool usedKeptTypes() const noexcept { return usedKeptTypes_; }

  // Each socket descriptor of an IPv4 or IPv6 socket held by a thread-group
  // leader, as (socket inode, pid), the pid as the calling thread's pid
  // namespace numbers it; processes that namespace does not see are left
  // out. A socket held by several processes comes once for each (the caller
  // keeps the lowest). Returns 0 when the walk ended, or the errno that
  // stopped it: then what was handed over is a part and must be thrown away.
  // ENOTSUP before a load, or where owners do not qualify.
  [[nodiscard]] int readOwners(
      const std::function<void(std::uint32_t inode, std::uint32_t pid)>& each) const;

  // The sockets of `protocol` (IPPROTO_TCP, IPPROTO_UDP) and `family`
  // (AF_INET, AF_INET6, or AF_UNSPEC for both) in the states `sockets`
  // takes, of the calling thread's network namespace, TIME_WAIT and request
  // (SYN_RECV) sockets included, their states and inodes as sock_diag gives
  // them. Each read walks every bucket of the protocol's tables, whatever the
  // family: a reader of both families reads both at once. Returns as
  // readOwners does; ENOTSUP where that protocol's tables do not qualify,
  // EINVAL for another protocol or family.
  [[nodiscard]] int readSockets(std::uint8_t protocol, std::uint8_t family, kernel::Sockets sockets,
                                const std::function<void(const kernel::SocketRecord&)>& each) const;

 private:
  struct iterators* skeleton_ = nullptr;
  Qualification qualification_;
  KernelFacts facts_;
  Error loadError_;
  bool tried_ = false;
  bool usedKeptTypes_ = false;
};

}  // namespace iphelper::platform::bpf
