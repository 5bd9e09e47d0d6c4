#include "platform/linux/kernel/network_namespace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/linux/kernel/descriptor.h"

namespace iphelper::platform::kernel {

std::uint64_t callerNetwork() noexcept {
  struct stat ns {};
  return ::stat("/proc/thread-self/ns/net", &ns) == 0 ? static_cast<std::uint64_t>(ns.st_ino) : 0;
}

std::uint32_t parseBuckets(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
    if (value > UINT32_MAX) return 0;
  }
  const std::string_view rest = text.substr(digits);
  if (digits == 0 || !(rest.empty() || rest == "\n")) return 0;
  return static_cast<std::uint32_t>(value);
}

std::uint32_t establishedBuckets() noexcept {
  // /proc/sys/net answers for the namespace of the thread that opens it.
  const Descriptor fd(::open("/proc/sys/net/ipv4/tcp_ehash_entries", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  std::array<char, 32> text{};
  ssize_t got = 0;
  do {
    got = ::read(fd.get(), text.data(), text.size());
  } while (got < 0 && errno == EINTR);
  return got > 0 ? parseBuckets({text.data(), static_cast<std::size_t>(got)}) : 0;
}

}  // namespace iphelper::platform::kernel
