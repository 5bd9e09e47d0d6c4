#pragma once

// A stand-in for iphlpapi.dll: loads or fails as told, lacks the entry points it
// is told to lack, and answers table calls from a script.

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

class FakeLibrary final : public platform::LibraryLoader {
 public:
  FakeLibrary();
  ~FakeLibrary() override;

  std::uint32_t loadCode = 0;  // the load fails with this code while failLoads > 0
  int failLoads = 0;
  std::set<std::string> missing;  // entry points that the library lacks
  TableScript tcp, udp;           // answer every call with 0 when not set
  std::vector<TableCallWords> tcpCalls, udpCalls;
  // The Linux library's entry point of the tables of network namespaces,
  // given its one word; the library lacks it when not set, as Windows' does.
  std::function<platform::Word(platform::Word call)> namespaces;

  Loaded load(std::string_view name) const override;
  Found find(void* handle, std::string_view name) const override;
};

}  // namespace iphelper::fakes
