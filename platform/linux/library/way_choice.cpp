/*
 * Decides from plain numbers when the iterators are loaded and which way a table is read. Asks
 * keeps an asked bit and a retry bit for a table, which again() reads and updates together;
 * tableWay() compares two estimated costs in nanoseconds.
 */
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
  // Reading and clearing the retry mark is one atomic step, so one 122 answer excuses one call:
  // ask, 122, ask, ask gives false, false, true.
  const bool retry = (retries_.fetch_and(~bit, std::memory_order_relaxed) & bit) != 0;
  const bool before = (asked_.fetch_or(bit, std::memory_order_relaxed) & bit) != 0;
  return before && !retry;
}

void Asks::answeredTooSmall(std::size_t t) noexcept {
  retries_.fetch_or(std::uint32_t{1} << (t % tables), std::memory_order_relaxed);
}

void Asks::retried(std::size_t t) noexcept {
  retries_.fetch_and(~(std::uint32_t{1} << (t % tables)), std::memory_order_relaxed);
}

TableWay tableWay(const TableFacts& facts) noexcept {
  if (!facts.iteratorsServe) return TableWay::netlink;
  if (facts.always || !facts.tcp) return TableWay::iterators;
  if (!facts.rowsKnown || facts.buckets == 0 || facts.netlinkRows == 0) return TableWay::netlink;
  const std::uint64_t rows = facts.rows;
  const std::uint64_t iteratorSocket =
      facts.statistics ? iteratorStatisticsSocketNs : iteratorSocketNs;
  const std::uint64_t netlinkSocket =
      facts.statistics ? netlinkStatisticsSocketNs : netlinkSocketNs;
  const std::uint64_t walk = iteratorBucketNs * facts.buckets + iteratorSocket * rows;
  // Netlink's reads for each row in sixteenths, so that the product stays
  // far inside 64 bits.
  const std::uint64_t readsPerRowTimes16 = facts.netlinkSocketsRead * 16 / facts.netlinkRows;
  // Without statistics, 16,384 buckets, 300 rows and 600 sockets read for 300 rows give 500 * 300
  // * 32 / 16 = 300,000 against a walk of 255,456, so the iterators win; a tie goes to netlink.
  const std::uint64_t netlink = netlinkSocket * rows * readsPerRowTimes16 / 16;
  return walk < netlink ? TableWay::iterators : TableWay::netlink;
}

}  // namespace iphelper::platform::library
