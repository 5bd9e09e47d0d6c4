#pragma once
// The checked reading of netlink datagrams that carry sockets: one message
// at a time, each length checked against the bytes left before it is read,
// and the inet_diag record (inet_diag_msg) at the start of a message's payload.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/linux/kernel/socket_record.h"

namespace iphelper::platform::kernel {

// A record of type T copied from `p`, which may be unaligned; the caller has
// checked that sizeof(T) bytes are there.
template <class T>
T readAt(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// One netlink message: its header's fields and the bytes after the header.
struct NetlinkMessage {
  std::uint16_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t sequence = 0;
  std::uint32_t portId = 0;
  std::span<const std::uint8_t> payload;
};

// What nextMessage found at its offset.
enum class NextMessage : std::uint8_t { message, end, malformed };

// Reads the message of `datagram` at `offset` into `out` and moves `offset`
// past it and its alignment padding. `end` where no bytes are left;
// `malformed` for a partial header, or a length shorter than a header or
// running past the datagram.
[[nodiscard]] NextMessage nextMessage(std::span<const std::uint8_t> datagram, std::size_t& offset,
                                      NetlinkMessage& out);

// The socket of an inet_diag message's payload: family, addresses (as many
// bytes as the family has), ports, interface, inode and state. False where
// the payload is shorter than the record.
[[nodiscard]] bool parseInetDiag(std::span<const std::uint8_t> payload, SocketRecord& out);

}  // namespace iphelper::platform::kernel
