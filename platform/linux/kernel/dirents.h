#pragma once

// Internal: the records that getdents64(2) writes (struct linux_dirent64),
// parsed from bytes anyone can fill by hand.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace iphelper::platform::kernel {

// d_ino (8 bytes), d_off (8), d_reclen (2), d_type (1), then the name and its NUL.
inline constexpr std::size_t direntNameAt = 19;
inline constexpr std::size_t direntLengthAt = 16;

// Calls `visit` with the name of each record of one getdents64 result.
// Every record is checked before it is read: its length at least the header
// and a name's NUL, at most the bytes left, and a non-empty name whose NUL lies
// inside the record. Returns false at the first record that breaks a rule.
template <class Visit>
[[nodiscard]] bool parseDirents(std::span<const std::uint8_t> bytes, Visit&& visit) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t left = bytes.size() - offset;
    if (left < direntNameAt + 1) return false;
    const std::uint8_t* record = bytes.data() + offset;
    std::uint16_t length = 0;
    std::memcpy(&length, record + direntLengthAt, sizeof length);
    if (length < direntNameAt + 1 || length > left) return false;
    const auto* name = reinterpret_cast<const char*>(record + direntNameAt);
    const void* nul = std::memchr(name, '\0', length - direntNameAt);
    if (nul == nullptr || nul == name) return false;
    visit(std::string_view(name, static_cast<std::size_t>(static_cast<const char*>(nul) - name)));
    offset += length;
  }
  return true;
}

// Reads a whole directory, batch by batch: `read` fills the buffer it is
// given as getdents64 does and answers the bytes written, 0 at the end, or a
// negative errno. Only 0 is the end: procfs ends a batch early when a signal
// is pending, so a short batch says nothing. A batch cut by a signal (EINTR)
// is read again. Returns 0, the errno of a failed read, or EPROTO for bytes
// that do not parse.
template <class Read, class Visit>
[[nodiscard]] int readDirectory(std::span<std::uint8_t> buffer, Read&& read, Visit&& visit) {
  for (;;) {
    const long n = read(buffer);
    if (n == -EINTR) continue;
    if (n < 0) return static_cast<int>(-n);
    if (n == 0) return 0;
    if (static_cast<std::size_t>(n) > buffer.size()) return EPROTO;
    if (!parseDirents(buffer.first(static_cast<std::size_t>(n)), visit)) return EPROTO;
  }
}

}  // namespace iphelper::platform::kernel
