// The record of the ways the system's library took, read through its own
// entry point where it has one.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/byteorder.h"
#include "platform/iphlpapi_abi.h"
#include "process/iphelper/internal.h"

namespace iphelper {
namespace {

// Only err is set; the other fields keep their defaults, so a caller must look at err before the
// rest.
Ways failed(Error err) {
  Ways ways;
  ways.err = std::move(err);
  return ways;
}

// The low half comes first: bytes 01 00 00 00 02 00 00 00 read as 0x200000001.
std::uint64_t readLE64(const std::uint8_t* at) {
  return platform::readLE32(at) | (std::uint64_t{platform::readLE32(at + 4)} << 32);
}

}  // namespace

std::string_view StateName(IteratorState state) noexcept {
  switch (state) {
    case IteratorState::Off: return "off";
    case IteratorState::NotLoaded: return "not loaded";
    case IteratorState::Loading: return "loading";
    case IteratorState::Loaded: return "loaded";
    case IteratorState::Refused: return "refused";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

// The handle is checked before the entry point is looked up, and each failure returns early
// through failed(), so the record is decoded only after a call that succeeded.
Ways IPHelper::WaysTaken() const {
  if (library_ == nullptr || library_->valid.load(std::memory_order_seq_cst) != 1) {
    return failed(invalidHandleError());
  }
  platform::Procedure& entry = *library_->iphelperWaysTaken;
  if (Error err = entry.find()) return failed(err);
  using R = abi::WaysRecord;
  std::array<std::uint8_t, R::size> record{};
  const auto [result, lastError] =
      entry.call(reinterpret_cast<platform::Word>(record.data()), record.size(), 0, 0, 0, 0);
  // The call reports its failure in its result, which is also the code put into the error's text.
  static_cast<void>(lastError);
  if (result != abi::errorSuccess) {
    return failed(platform::Errorf(
        "unexpected error: %s", {platform::systemErrorText(static_cast<std::uint32_t>(result))}));
  }
  Ways ways;
  const std::uint32_t state = platform::readLE32(record.data() + R::state);
  // A state above the last known one reads as NotLoaded. The cast needs IteratorState to number
  // its values as the record does.
  ways.iterators =
      state <= abi::waysRefused ? static_cast<IteratorState>(state) : IteratorState::NotLoaded;
  const std::uint32_t serves = platform::readLE32(record.data() + R::serves);
  ways.tcpTables = (serves & abi::servesTcpTables) != 0;
  ways.udpTables = (serves & abi::servesUdpTables) != 0;
  ways.owners = (serves & abi::servesOwners) != 0;
  ways.tablesByNetlink = readLE64(record.data() + R::tablesByNetlink);
  ways.tablesByIterators = readLE64(record.data() + R::tablesByIterators);
  ways.ownersByScan = readLE64(record.data() + R::ownersByScan);
  ways.ownersByIterators = readLE64(record.data() + R::ownersByIterators);
  const auto* reason = reinterpret_cast<const char*>(record.data() + R::reason);
  const std::string_view field(reason, R::reasonSize);
  // The text ends at the first NUL. Without one, find returns npos and substr keeps the whole
  // field, so nothing past reasonSize is read.
  ways.reason = std::string(field.substr(0, field.find('\0')));
  return ways;
}

}  // namespace iphelper
