#pragma once

// A small seccomp filter for tests of hostile sandboxes: one system call
// answered with an errno, as filters answer the calls they do not list.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace iphelper::testing {

// getxattrat(2), Linux 6.13, the same number on every architecture: newer
// than the lists of most sandboxes' filters, which refuse what they do not
// know.
inline constexpr long getxattratSyscall = 464;

// Makes system call `number` fail with `error` on this thread and the threads
// it starts from now on; with `firstArgument`, only the calls whose first
// argument is that. False where no filter can be installed (a machine other
// than x86-64, or no seccomp).
inline bool refuseSystemCall(long number, int error,
                             std::optional<std::uint32_t> firstArgument = {}) {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#else
  constexpr std::uint32_t arch = 0;
  return false;
#endif
  const auto refuse = static_cast<std::uint32_t>(SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA));
  const auto nr = static_cast<std::uint32_t>(number);
  // Without an argument to match, both ways of the argument's test lead to the refusal.
  const std::uint8_t otherArgument = firstArgument ? 1 : 0;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 3),
      // The low half of the first argument (little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, firstArgument.value_or(0), 0, otherArgument),
      BPF_STMT(BPF_RET | BPF_K, refuse),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace iphelper::testing
