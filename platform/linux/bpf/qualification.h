#pragma once

// Which of the kernel's iterators a caller may read, decided from the
// kernel's version and its type information (BTF). Pure: the facts are
// gathered by the loader (iterators.cpp) and handed in, so that a table test
// calls the rule with numbers and hand-built type information.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace iphelper::platform::bpf {

// A kernel's version, as uname's release begins ("7.3.0-fc-v793").
struct KernelVersion {
  unsigned major = 0, minor = 0, patch = 0;
  // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 reads the defaulted <=>'s 0 as a pointer
  friend constexpr auto operator<=>(const KernelVersion&, const KernelVersion&) = default;
};

// The version at the start of `release`: "MAJOR.MINOR" and, where a third
// number follows, ".PATCH"; nullopt where it does not start so.
[[nodiscard]] std::optional<KernelVersion> parseRelease(std::string_view release);

// What the kernel's type information says of a type the rule asks for.
enum class Probe : std::uint8_t {
  absent,
  present,
  unknown,  // the type information could not be read or walked
};

// What a walk of the kernel's BTF found: whether its TCP and UDP iterators
// keep their place by socket cookie (the batch item that holds a socket or
// its cookie, union bpf_tcp_iter_batch_item of Linux 6.17 and
// bpf_udp_iter_batch_item of 6.16).
struct BtfFacts {
  Probe tcpResumesByCookie = Probe::unknown;
  Probe udpResumesByCookie = Probe::unknown;
  // The kernel's type id of struct socket_alloc (a socket beside its inode),
  // which the table programs cast a socket to, to read its inode; 0 where the
  // walk did not find it.
  std::uint32_t socketAllocId = 0;
};

// Walks the BTF in `bytes` (as /sys/kernel/btf/vmlinux holds it) for the
// types of BtfFacts. Every length and offset is checked before it is read;
// bytes that are not BTF, or a kind of type this walk does not know the size
// of, leave every fact unknown.
[[nodiscard]] BtfFacts probeBtf(std::span<const std::uint8_t> bytes);

// The facts the rule decides on.
struct KernelFacts {
  KernelVersion version;
  BtfFacts btf;
};

// Which iterators a caller may read where the programs loaded.
struct Qualification {
  bool owners = false;     // iter/task_file
  bool tcpTables = false;  // iter/tcp
  bool udpTables = false;  // iter/udp
  friend constexpr bool operator==(const Qualification&, const Qualification&) = default;
};

// The first kernel whose helpers the programs call: bpf_sock_from_file and
// bpf_get_current_task_btf (Linux 5.11). Older kernels are not asked to load.
inline constexpr KernelVersion firstLoadingKernel{5, 11, 0};
// The first kernels whose iterators resume by socket cookie, where the
// type information cannot tell.
inline constexpr KernelVersion firstUdpCookieKernel{6, 16, 0};
inline constexpr KernelVersion firstTcpCookieKernel{6, 17, 0};
// The first kernel with the fix of the TCP iterator's use-after-free on
// request (SYN-RECV) sockets, which no type tells.
inline constexpr KernelVersion firstTcpRequestFixKernel{7, 2, 0};

// The rule. Owners wherever the programs load: a walk of the open files needs
// no guarantee across reads, as a process that holds its socket throughout is
// seen once whatever changes beside it. Tables only where a socket that stays
// is neither skipped nor repeated when the iterator resumes between batches
// (by socket cookie: an older kernel resumes by position in a bucket, which
// loses sockets beside churn, worse than netlink); TCP's besides only where
// the iterator cannot touch a freed request socket (7.2), which is known by
// the version alone, so that a kernel with the fix backported is still read
// the netlink way. A probe that cannot tell falls back to the version. The
// table programs need the kernel's id of struct socket_alloc besides, which
// only a walk of its types gives.
[[nodiscard]] Qualification qualify(const KernelFacts& facts, bool loaded);

// Whether the programs are to be loaded on `version` at all.
[[nodiscard]] constexpr bool mayLoad(KernelVersion version) {
  return version >= firstLoadingKernel;
}

}  // namespace iphelper::platform::bpf
