#pragma once

// A stand-in for iphlpapi.dll: loads or fails as told, lacks the entry points it
// is told to lack, and answers table, extended statistics and namespace tables
// calls from scripts.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/syslib.h"

namespace iphelper::fakes {

// The six words of one table call, as the fake saw them.
struct TableCallWords {
  std::uint32_t size = 0;  // the size word on entry
  platform::Word order = 0, family = 0, tableClass = 0, reserved = 0;
};

// Answers one table call: may fill `buffer` (of `size` bytes) and rewrite the
// size word; returns the result word.
using TableScript =
    std::function<platform::Word(std::uint8_t* buffer, std::uint32_t* size, int call)>;

// One extended statistics call, as the fake saw it: GetPerTcp(6)ConnectionEStats
// or SetPerTcp(6)ConnectionEStats.
struct EStatsCallWords {
  bool ipv6 = false;
  std::vector<std::uint8_t> row;  // MIB_TCPROW or MIB_TCP6ROW
  std::uint32_t type = 0;
  std::vector<std::uint8_t> rw;  // a Set's RW as given
  platform::Word rwVersion = 0, rwSize = 0, ros = 0, rosVersion = 0, rosSize = 0, rod = 0,
                 rodVersion = 0, rodSize = 0, offset = 0;
};

// Answers one GetPerTcp(6)ConnectionEStats call: may fill `rw` and `rod`
// (either may be null); returns the result word.
using EStatsScript =
    std::function<platform::Word(const EStatsCallWords& call, std::uint8_t* rw, std::uint8_t* rod)>;
// Answers one SetPerTcp(6)ConnectionEStats call.
using CollectScript = std::function<platform::Word(const EStatsCallWords& call)>;

class FakeLibrary final : public platform::LibraryLoader {
 public:
  FakeLibrary();
  ~FakeLibrary() override;

  std::uint32_t loadCode = 0;  // the load fails with this code while failLoads > 0
  int failLoads = 0;
  std::set<std::string> missing;  // entry points that the library lacks
  TableScript tcp, udp;           // answer every call with 0 when not set
  // Answers IphelperWaysTaken (record, size); without it the library lacks
  // that entry point, as Windows' does.
  std::function<platform::Word(std::uint8_t* record, std::uint32_t size)> ways;
  std::vector<TableCallWords> tcpCalls, udpCalls;
  EStatsScript estats;    // 50 (not supported) when not set
  CollectScript collect;  // 0 when not set
  std::vector<EStatsCallWords> estatsCalls, collectCalls;
  mutable std::vector<std::string> looked;  // the entry points looked up, in order
  // The Linux library's entry point of the tables of network namespaces,
  // given its one word; the library lacks it when not set, as Windows' does.
  std::function<platform::Word(platform::Word call)> namespaces;

  Loaded load(std::string_view name) const override;
  Found find(void* handle, std::string_view name) const override;
};

}  // namespace iphelper::fakes
