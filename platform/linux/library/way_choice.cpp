#include "platform/linux/library/way_choice.h"

#include <string_view>

namespace iphelper::platform::library {

LoadWhen loadWhen(const char* value) noexcept {
  const std::string_view text = value != nullptr ? value : "";
  if (text == "never") return LoadWhen::never;
  if (text == "now") return LoadWhen::now;
  return LoadWhen::again;
}

bool Asks::again(std::size_t t) noexcept {
  const std::uint32_t bit = std::uint32_t{1} << (t % tables);
  const bool retry = (retries_.fetch_and(~bit, std::memory_order_relaxed) & bit) != 0;
  const bool before = (asked_.fetch_or(bit, std::memory_order_relaxed) & bit) != 0;
  return before && !retry;
}

void Asks::answeredTooSmall(std::size_t t) noexcept {
  retries_.fetch_or(std::uint32_t{1} << (t % tables), std::memory_order_relaxed);
}

TableWay tableWay(const TableFacts& facts) noexcept {
  if (!facts.iteratorsServe) return TableWay::netlink;
  if (facts.always || !facts.tcp) return TableWay::iterators;
  if (!facts.rowsKnown || facts.buckets == 0) return TableWay::netlink;
  const std::uint64_t covered = std::uint64_t{facts.rows} * bucketsPerSocketAtEqualCost;
  return covered >= facts.buckets ? TableWay::iterators : TableWay::netlink;
}

}  // namespace iphelper::platform::library
