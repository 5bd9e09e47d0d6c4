#pragma once

// Internal to iphelper-stat, reachable by its tests: the orders of --sort
// and of the view's keys, over the columns that an endpoint has alone (the
// view adds the direction and the lifetime, which need a watch).

#include <optional>
#include <string_view>
#include <vector>

#include "process/stat/stat.h"

namespace iphelper::stat {

// The column that --sort names ("state", "-pid" from the largest); none for
// another text. "remote" and "name" are taken for "peer" and "process".
[[nodiscard]] std::optional<SortKey> parseSortKey(std::string_view text);
// "proto", "local", ..., as --sort names the column.
[[nodiscard]] std::string_view sortColumnName(SortColumn column) noexcept;

// -1, 0 or 1 as `a` comes before `b`, with `b`, or after it, by `column`
// from the smallest: addresses by their bytes, then the port; ports, pids
// and states by number; names by their bytes; the numbers by value (a
// listener's queues are its accept queue's, as the table shows them; a
// missing number is the smallest). 0 for the direction, the lifetime, the
// rates and none.
[[nodiscard]] int compareBy(SortColumn column, const Endpoint& a, const Endpoint& b) noexcept;

// The columns of each endpoint's numbers, which -i reads.
[[nodiscard]] bool isNumberColumn(SortColumn column) noexcept;
// The columns that only a watch has: the direction, the lifetime and the rates.
[[nodiscard]] bool needsWatch(SortColumn column) noexcept;

// Orders `endpoints` by `key`, those that compare the same in the order they had.
void sortEndpoints(std::vector<Endpoint>& endpoints, SortKey key);

}  // namespace iphelper::stat
