/*
 * Answers the per-connection TCP statistics calls, for IPv4 and IPv6, from a socket source. The
 * four entry points only pick the kernel source and the address family; the work is in
 * connectionStatistics, which reads, and collectStatistics, which answers requests to turn
 * collection on or off. Both check the arguments first, then look the connection up, so a
 * malformed call never reaches the source. Exceptions are turned into codes here, since both
 * functions are noexcept and one that escaped would end the process.
 */
#include "platform/linux/library/statistics.h"

#include <cerrno>
#include <new>

#include "platform/byteorder.h"
#include "platform/iphlpapi_abi.h"
#include "platform/linux/base/windows_code.h"
#include "platform/linux/library/kernel_source.h"
#include "platform/linux/rows/estats.h"

namespace iphelper::platform::library {
namespace {

using platform::readLE32;

// The code of a call whose buffers and versions do not fit `type`, or 0.
std::uint32_t badArguments(const void* row, std::uint32_t type, const void* rw,
                           std::uint32_t rwVersion, std::uint32_t rwSize, const void* rod,
                           std::uint32_t rodVersion, std::uint32_t rodSize) {
  // The order of the checks decides the code when several things are wrong: row and type first,
  // then versions, then sizes. A non-null rw with version 1 and too small a size gives
  // errorNotSupported, not errorInvalidUserBuffer.
  const rows::EStatsSizes sizes = rows::estatsSizes(type);
  if (row == nullptr || sizes.rw == 0) return abi::errorInvalidParameter;
  if ((rw != nullptr && rwVersion != 0) || (rod != nullptr && rodVersion != 0))
    return abi::errorNotSupported;
  // A null buffer is one the caller does not want, so its version and size are not looked at. A
  // buffer larger than the type needs passes.
  if ((rw != nullptr && rwSize < sizes.rw) || (rod != nullptr && rodSize < sizes.rod))
    return abi::errorInvalidUserBuffer;
  return abi::errorSuccess;
}

// The connection that `row` names, looked up: 0 with it, or the code.
std::uint32_t lookUp(const base::SocketSource& source, bool ipv6, const void* row,
                     kernel::FoundConnection& found) {
  found = source.findConnection(rows::connectionEnds(ipv6, static_cast<const std::uint8_t*>(row)));
  // Only ENOENT means that the connection does not exist; other errors are failures of the search
  // itself and keep their own code.
  if (found.error == ENOENT) return abi::errorNotFound;
  if (found.error != 0) return base::windowsCode(found.error);
  return abi::errorSuccess;
}

}  // namespace

std::uint32_t connectionStatistics(const base::SocketSource& source, bool ipv6,
                                   const EStatsCall& call) noexcept {
  if (const std::uint32_t bad = badArguments(call.row, call.type, call.rw, call.rwVersion,
                                             call.rwSize, call.rod, call.rodVersion, call.rodSize))
    return bad;
  // No type has its ros part served: a non-null pointer is refused before any lookup, and
  // rosVersion and rosSize are not read.
  if (call.ros != nullptr) return abi::errorNotSupported;
  try {
    kernel::FoundConnection found;
    if (const std::uint32_t code = lookUp(source, ipv6, call.row, found)) return code;
    // Either pointer may still be null here, as badArguments lets null through; the sizes of those
    // given are already checked.
    return rows::writeEStats(call.type, found.statistics, static_cast<std::uint8_t*>(call.rw),
                             static_cast<std::uint8_t*>(call.rod));
  } catch (const std::bad_alloc&) {
    return abi::errorNotEnoughMemory;
  } catch (...) {
    return abi::errorGenFailure;
  }
}

std::uint32_t collectStatistics(const base::SocketSource& source, bool ipv6, const void* row,
                                std::uint32_t type, const void* rw, std::uint32_t rwVersion,
                                std::uint32_t rwSize, std::uint32_t offset) noexcept {
  // Unlike the reading call, rw is required here, since it carries the request, and it must be
  // given from its start.
  if (rw == nullptr || offset != 0) return abi::errorInvalidParameter;
  // Must come before the reads below: it makes sure that rw holds the whole structure of this
  // type. The null rod skips the rod checks.
  if (const std::uint32_t bad = badArguments(row, type, rw, rwVersion, rwSize, nullptr, 0, 0))
    return bad;
  const auto* bytes = static_cast<const std::uint8_t*>(rw);
  // Bandwidth has a separate switch for each direction, and one disabled is enough to refuse:
  // outbound enabled with inbound disabled gives errorNotSupported. Other types have a single
  // byte, where zero means off.
  const bool off = type == abi::estatsBandwidth
                       ? readLE32(bytes + abi::EStatsBandwidthRw::enableCollectionOutbound) ==
                                 abi::tcpBoolOptDisabled ||
                             readLE32(bytes + abi::EStatsBandwidthRw::enableCollectionInbound) ==
                                 abi::tcpBoolOptDisabled
                       : bytes[abi::EStatsRw::enableCollection] == 0;
  if (off) return abi::errorNotSupported;  // Linux keeps them whatever is asked
  try {
    kernel::FoundConnection found;
    // Turning collection on changes nothing, so success only says that the connection exists; the
    // statistics found are dropped.
    return lookUp(source, ipv6, row, found);
  } catch (const std::bad_alloc&) {
    return abi::errorNotEnoughMemory;
  } catch (...) {
    return abi::errorGenFailure;
  }
}

std::uint32_t GetPerTcpConnectionEStats(const void* row, std::uint32_t type, void* rw,
                                        std::uint32_t rwVersion, std::uint32_t rwSize, void* ros,
                                        std::uint32_t rosVersion, std::uint32_t rosSize, void* rod,
                                        std::uint32_t rodVersion, std::uint32_t rodSize) {
  return connectionStatistics(
      kernelSource(), false,
      {row, type, rw, rwVersion, rwSize, ros, rosVersion, rosSize, rod, rodVersion, rodSize});
}

std::uint32_t GetPerTcp6ConnectionEStats(const void* row, std::uint32_t type, void* rw,
                                         std::uint32_t rwVersion, std::uint32_t rwSize, void* ros,
                                         std::uint32_t rosVersion, std::uint32_t rosSize, void* rod,
                                         std::uint32_t rodVersion, std::uint32_t rodSize) {
  // The flag decides how connectionEnds reads the row, so it must match the row type of the entry
  // point.
  return connectionStatistics(
      kernelSource(), true,
      {row, type, rw, rwVersion, rwSize, ros, rosVersion, rosSize, rod, rodVersion, rodSize});
}

std::uint32_t SetPerTcpConnectionEStats(const void* row, std::uint32_t type, const void* rw,
                                        std::uint32_t rwVersion, std::uint32_t rwSize,
                                        std::uint32_t offset) {
  return collectStatistics(kernelSource(), false, row, type, rw, rwVersion, rwSize, offset);
}

std::uint32_t SetPerTcp6ConnectionEStats(const void* row, std::uint32_t type, const void* rw,
                                         std::uint32_t rwVersion, std::uint32_t rwSize,
                                         std::uint32_t offset) {
  return collectStatistics(kernelSource(), true, row, type, rw, rwVersion, rwSize, offset);
}

}  // namespace iphelper::platform::library
