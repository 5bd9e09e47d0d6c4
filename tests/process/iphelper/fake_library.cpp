/*
 * Plays the system library for the handle under test by giving out plain functions as its entry
 * points. A caller loads it, looks entry points up by name and calls them; each function reaches
 * the fake through one shared pointer, and those for tables and statistics note the argument words
 * before they run the test's script. Scripts are read at the time of the call, so a test may
 * change them after the handle is made. One fake can be in use at a time, since the pointer names
 * the one made last.
 */
#include "tests/process/iphelper/fake_library.h"

#include <stdexcept>

#include "platform/iphlpapi_abi.h"
#include "platform/namespace_tables.h"

namespace iphelper::fakes {
namespace {

using platform::Word;

// Entry points are plain functions, so they reach the fake in use through this.
FakeLibrary* current = nullptr;

// The call is noted before the script runs, because the script may overwrite the size word. The
// script's call number therefore starts at 1, and it can find its own call at the back of the
// list.
Word answer(TableScript& script, std::vector<TableCallWords>& calls, Word buffer, Word size,
            Word order, Word family, Word tableClass, Word reserved) {
  auto* sizeWord = reinterpret_cast<std::uint32_t*>(size);
  calls.push_back({*sizeWord, order, family, tableClass, reserved});
  if (!script) return 0;
  return script(reinterpret_cast<std::uint8_t*>(buffer), sizeWord, static_cast<int>(calls.size()));
}

Word fakeTcpTable(Word a1, Word a2, Word a3, Word a4, Word a5, Word a6) {
  return answer(current->tcp, current->tcpCalls, a1, a2, a3, a4, a5, a6);
}
Word fakeUdpTable(Word a1, Word a2, Word a3, Word a4, Word a5, Word a6) {
  return answer(current->udp, current->udpCalls, a1, a2, a3, a4, a5, a6);
}
Word fakeWays(Word record, Word size, Word, Word, Word, Word) {
  return current->ways(reinterpret_cast<std::uint8_t*>(record), static_cast<std::uint32_t>(size));
}
EStatsCallWords wordsOf(bool ipv6, Word row, Word type) {
  EStatsCallWords words;
  words.ipv6 = ipv6;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(row);
  words.row.assign(bytes,
                   bytes + (ipv6 ? abi::Tcp6ConnectionRow::size : abi::TcpConnectionRow::size));
  words.type = static_cast<std::uint32_t>(type);
  return words;
}

// The words do not say which IP version is meant, so each version gets a function of its own from
// the template.
template <bool ipv6>
Word fakeGetEStats(Word row, Word type, Word rw, Word rwVersion, Word rwSize, Word ros,
                   Word rosVersion, Word rosSize, Word rod, Word rodVersion, Word rodSize) {
  EStatsCallWords words = wordsOf(ipv6, row, type);
  words.rwVersion = rwVersion, words.rwSize = rwSize, words.ros = ros;
  words.rosVersion = rosVersion, words.rosSize = rosSize, words.rod = rod;
  words.rodVersion = rodVersion, words.rodSize = rodSize;
  current->estatsCalls.push_back(words);
  if (!current->estats) return abi::errorNotSupported;
  return current->estats(words, reinterpret_cast<std::uint8_t*>(rw),
                         reinterpret_cast<std::uint8_t*>(rod));
}

template <bool ipv6>
Word fakeSetEStats(Word row, Word type, Word rw, Word rwVersion, Word rwSize, Word offset) {
  EStatsCallWords words = wordsOf(ipv6, row, type);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(rw);
  words.rw.assign(bytes, bytes + rwSize);
  words.rwVersion = rwVersion, words.rwSize = rwSize, words.offset = offset;
  current->collectCalls.push_back(words);
  return current->collect ? current->collect(words) : 0;
}

// An entry point of eleven words, found as any other.
platform::EntryPoint found(platform::EntryPoint11 entry) {
  // The caller has to cast back to the type of eleven words before calling. The step through void
  // (*)() avoids the compiler's warning about mismatched function types.
  return reinterpret_cast<platform::EntryPoint>(reinterpret_cast<void (*)()>(entry));
}

Word fakeNamespaceTables(Word call, Word, Word, Word, Word, Word) {
  return current->namespaces(call);
}
// These entry points must be found for a handle to be made, but no query may call them.
Word neverCalled(Word, Word, Word, Word, Word, Word) {
  throw std::logic_error("an owner-module entry point was called");
}

}  // namespace

FakeLibrary::FakeLibrary() { current = this; }
FakeLibrary::~FakeLibrary() { current = nullptr; }

platform::LibraryLoader::Loaded FakeLibrary::load(std::string_view) const {
  // load is const in the interface, yet it counts failLoads down, so a fake must not be declared
  // const.
  auto* self = const_cast<FakeLibrary*>(this);
  if (self->failLoads > 0) {
    --self->failLoads;
    return {nullptr, platform::loadError(loadCode)};
  }
  // The fake's own address serves as the handle; find ignores it.
  return {self, {}};
}

platform::LibraryLoader::Found FakeLibrary::find(void*, std::string_view name) const {
  looked.emplace_back(name);
  if (missing.contains(std::string(name))) return {nullptr, abi::errorProcNotFound};
  if (name == "GetExtendedTcpTable") return {fakeTcpTable, 0};
  if (name == "GetExtendedUdpTable") return {fakeUdpTable, 0};
  if (name == abi::waysTakenName) {
    return ways ? Found{fakeWays, 0} : Found{nullptr, abi::errorProcNotFound};
  }
  if (name == "GetPerTcpConnectionEStats") return {found(fakeGetEStats<false>), 0};
  if (name == "GetPerTcp6ConnectionEStats") return {found(fakeGetEStats<true>), 0};
  if (name == "SetPerTcpConnectionEStats") return {fakeSetEStats<false>, 0};
  if (name == "SetPerTcp6ConnectionEStats") return {fakeSetEStats<true>, 0};
  if (name == abi::namespaceTablesName) {
    if (!namespaces) return {nullptr, abi::errorProcNotFound};
    return {fakeNamespaceTables, 0};
  }
  // An unknown name counts as found unless the test lists it in missing.
  return {neverCalled, 0};
}

}  // namespace iphelper::fakes
