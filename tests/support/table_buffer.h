#pragma once

// Table buffers built by hand in the IP Helper interface's layouts: the entry
// count, then rows written field by field. The decode, handle and listing
// tests, the fixture libraries and the decode benchmark all build with this.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/iphlpapi_abi.h"

namespace iphelper::testing {

using Bytes = std::vector<std::uint8_t>;

class TableBuffer {
 public:
  // `size` zero bytes.
  explicit TableBuffer(std::size_t size = 4096) : bytes_(size) {}
  // Exactly the size of `rows` rows of layout Row behind the count.
  template <class Row>
  [[nodiscard]] static TableBuffer of(std::size_t rows) {
    return TableBuffer(abi::countSize + rows * Row::size);
  }

  void count(std::uint32_t n) { le32(0, n); }
  void le32(std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) byte(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void le64(std::size_t at, std::uint64_t v) {
    le32(at, static_cast<std::uint32_t>(v));
    le32(at + 4, static_cast<std::uint32_t>(v >> 32));
  }
  // The statistics record of row `row` of layout R (TcpStatisticsRow ...):
  // its mask `given`, then `values`, one a number.
  template <class R>
  void statistics(std::size_t row, std::uint64_t given,
                  const std::array<std::uint64_t, abi::StatisticsRecord::count>& values) {
    const std::size_t at = abi::countSize + row * R::size + R::statistics;
    le64(at + abi::StatisticsRecord::given, given);
    for (unsigned n = 0; n < values.size(); ++n)
      le64(at + abi::StatisticsRecord::valueAt(n), values[n]);
  }
  void bytes(std::size_t at, const Bytes& v) {
    for (std::size_t i = 0; i < v.size(); ++i) byte(at + i) = v[i];
  }
  // A port field: the port most significant byte first, then two other bytes.
  void port(std::size_t at, std::uint16_t port, std::uint8_t junk = 0) {
    bytes(at, {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), junk, junk});
  }

  // A row of layout R: TcpRow, or TcpStatisticsRow without its record.
  template <class R = abi::TcpRow>
  void tcp4(std::size_t row, std::uint32_t state, const Bytes& local, std::uint16_t localPort,
            const Bytes& remote, std::uint16_t remotePort, std::uint32_t pid) {
    const std::size_t at = abi::countSize + row * R::size;
    le32(at + R::state, state);
    bytes(at + R::localAddr, local);
    port(at + R::localPort, localPort, 0xee);
    bytes(at + R::remoteAddr, remote);
    port(at + R::remotePort, remotePort, 0xee);
    le32(at + R::owningPid, pid);
  }
  void tcp6(std::size_t row, std::uint32_t state, const Bytes& local, std::uint32_t localScope,
            std::uint16_t localPort, const Bytes& remote, std::uint32_t remoteScope,
            std::uint16_t remotePort, std::uint32_t pid) {
    using R = abi::Tcp6Row;
    const std::size_t at = abi::countSize + row * R::size;
    bytes(at + R::localAddr, local);
    le32(at + R::localScopeId, localScope);
    port(at + R::localPort, localPort);
    bytes(at + R::remoteAddr, remote);
    le32(at + R::remoteScopeId, remoteScope);
    port(at + R::remotePort, remotePort);
    le32(at + R::state, state);
    le32(at + R::owningPid, pid);
  }
  void udp4(std::size_t row, const Bytes& local, std::uint16_t localPort, std::uint32_t pid) {
    using R = abi::UdpRow;
    const std::size_t at = abi::countSize + row * R::size;
    bytes(at + R::localAddr, local);
    port(at + R::localPort, localPort, 0x77);
    le32(at + R::owningPid, pid);
  }
  void udp6(std::size_t row, const Bytes& local, std::uint32_t localScope, std::uint16_t localPort,
            std::uint32_t pid) {
    using R = abi::Udp6Row;
    const std::size_t at = abi::countSize + row * R::size;
    bytes(at + R::localAddr, local);
    le32(at + R::localScopeId, localScope);
    port(at + R::localPort, localPort);
    le32(at + R::owningPid, pid);
  }

  // What a table entry point answers with this table: the table and 0 when
  // it fits in `size` bytes, otherwise the size it needs and 122.
  std::uint32_t answer(void* table, std::uint32_t* size) const {
    if (table == nullptr || *size < bytes_.size()) {
      *size = static_cast<std::uint32_t>(bytes_.size());
      return abi::errorInsufficientBuffer;
    }
    std::memcpy(table, bytes_.data(), bytes_.size());
    return abi::errorSuccess;
  }

  [[nodiscard]] Bytes& data() { return bytes_; }
  [[nodiscard]] const Bytes& data() const { return bytes_; }

 private:
  std::uint8_t& byte(std::size_t at) { return bytes_.at(at); }
  Bytes bytes_;
};

// Addresses for the rows.
inline Bytes ipv6(std::uint8_t first, std::uint8_t second, std::uint8_t last) {
  Bytes b(16);
  b[0] = first, b[1] = second, b[15] = last;
  return b;
}

}  // namespace iphelper::testing
