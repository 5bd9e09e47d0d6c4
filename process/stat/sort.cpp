/*
 * Turns the text of --sort into a key and orders endpoints by it. One table of names serves both
 * directions, from text to column and back. Sorting rests on compareBy, which reduces two
 * endpoints to -1, 0 or 1 from values in the entry, its owner or its statistics. Columns that need
 * a watch compare as equal here, so sorting by them leaves the order as it was.
 */
#include "process/stat/sort.h"

#include <algorithm>
#include <array>
#include <compare>
#include <tuple>

namespace iphelper::stat {
namespace {

struct Named {
  std::string_view name;
  SortColumn column;
};

// The order matters where a column has two names: sortColumnName returns the first match, so
// "peer" must stay before "remote" and "process" before "name".
constexpr std::array names = {
    Named{"proto", SortColumn::proto},
    Named{"local", SortColumn::local},
    Named{"peer", SortColumn::peer},
    Named{"remote", SortColumn::peer},
    Named{"state", SortColumn::state},
    Named{"dir", SortColumn::direction},
    Named{"age", SortColumn::age},
    Named{"pid", SortColumn::pid},
    Named{"process", SortColumn::process},
    Named{"name", SortColumn::process},
    Named{"user", SortColumn::user},
    Named{"path", SortColumn::path},
    Named{"command", SortColumn::command},
    Named{"recv-q", SortColumn::receiveQueue},
    Named{"send-q", SortColumn::sendQueue},
    Named{"bytes", SortColumn::bytes},
    Named{"retrans", SortColumn::retransmissions},
    Named{"in", SortColumn::rateIn},
    Named{"out", SortColumn::rateOut},
    Named{"rate", SortColumn::rate},
};

// A number of an endpoint's, where it has one; none sorts as the smallest.
std::optional<std::uint64_t> numberOf(SortColumn column, const Endpoint& e) {
  const ConnectionStatistics* s = e.statistics;
  if (s == nullptr) return std::nullopt;
  // One missing side counts as 0, but two missing sides stay missing: 500 sent and nothing known
  // received is 500, while neither known sorts below a real 0.
  const auto sum = [](std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    if (!a && !b) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(a.value_or(0) + b.value_or(0));
  };
  switch (column) {
    // An accept queue being present decides for both queue columns: receiveQueue then gives its
    // length and sendQueue its limit.
    case SortColumn::receiveQueue: return s->acceptQueue ? s->acceptQueue : s->receiveQueue;
    case SortColumn::sendQueue: return s->acceptQueue ? s->acceptQueueLimit : s->sendQueue;
    case SortColumn::bytes: return sum(s->bytesSent, s->bytesReceived);
    case SortColumn::retransmissions: return s->retransmittedSegments;
    default: return std::nullopt;
  }
}

int sign(std::strong_ordering order) noexcept {
  // An ordering has no number of its own to return, so it is mapped to one here.
  return std::is_lt(order) ? -1 : std::is_gt(order) ? 1 : 0;
}
// string_view::compare promises only the sign of its result, not its size; this brings it to -1, 0
// or 1.
int sign(int order) noexcept { return order < 0 ? -1 : order > 0 ? 1 : 0; }

// An endpoint without an owner gives an empty text and so sorts with the empty names, before the
// others. The view points into the owner's string and lasts no longer than it.
std::string_view ownerText(const Endpoint& e, std::string OwnerInfo::*field) noexcept {
  return e.owner != nullptr ? std::string_view(e.owner->*field) : std::string_view();
}

}  // namespace

std::optional<SortKey> parseSortKey(std::string_view text) {
  SortKey key;
  if (text.starts_with('-')) {
    key.descending = true;
    // Only one dash is taken off: "-pid" looks up "pid", while "--pid" and a lone "-" match no
    // name and give none.
    text.remove_prefix(1);
  }
  for (const auto& n : names) {
    if (n.name == text) {
      key.column = n.column;
      return key;
    }
  }
  return std::nullopt;
}

std::string_view sortColumnName(SortColumn column) noexcept {
  for (const auto& n : names)
    if (n.column == column) return n.name;
  return "";
}

// Both endpoints must have an entry, as it is read without a check. Owner and statistics may be
// null.
int compareBy(SortColumn column, const Endpoint& a, const Endpoint& b) noexcept {
  const connectionEntry& x = *a.entry;
  const connectionEntry& y = *b.entry;
  switch (column) {
    case SortColumn::proto:
      // false sorts before true, so TCP comes first; the IP version decides only within the same
      // protocol.
      return sign(std::tuple(x.Protocol() != TCP, a.ipVersion()) <=>
                  std::tuple(y.Protocol() != TCP, b.ipVersion()));
    case SortColumn::local:
      // The tuple compares from left to right: the port counts only between equal addresses, and
      // the scope only between equal ports.
      return sign(std::tuple(x.LocalIP(), x.LocalPort(), x.LocalScopeId()) <=>
                  std::tuple(y.LocalIP(), y.LocalPort(), y.LocalScopeId()));
    case SortColumn::peer:
      // No peer ("*:*") first.
      return sign(std::tuple(a.hasPeer(), x.RemoteIP(), x.RemotePort(), x.RemoteScopeId()) <=>
                  std::tuple(b.hasPeer(), y.RemoteIP(), y.RemotePort(), y.RemoteScopeId()));
    case SortColumn::state:
      // UDP, which has no state, first.
      return sign(std::tuple(x.Protocol() == TCP, static_cast<std::uint32_t>(x.State())) <=>
                  std::tuple(y.Protocol() == TCP, static_cast<std::uint32_t>(y.State())));
    case SortColumn::pid: return sign(x.Pid() <=> y.Pid());
    case SortColumn::process:
      return sign(ownerText(a, &OwnerInfo::name).compare(ownerText(b, &OwnerInfo::name)));
    case SortColumn::user:
      return sign(ownerText(a, &OwnerInfo::user).compare(ownerText(b, &OwnerInfo::user)));
    case SortColumn::path:
      return sign(ownerText(a, &OwnerInfo::path).compare(ownerText(b, &OwnerInfo::path)));
    case SortColumn::command:
      return sign(
          ownerText(a, &OwnerInfo::commandLine).compare(ownerText(b, &OwnerInfo::commandLine)));
    case SortColumn::receiveQueue:
    case SortColumn::sendQueue:
    case SortColumn::bytes:
    // An empty optional compares below one with a value, which is what puts missing numbers first.
    case SortColumn::retransmissions: return sign(numberOf(column, a) <=> numberOf(column, b));
    case SortColumn::direction:
    case SortColumn::age:
    case SortColumn::rateIn:
    case SortColumn::rateOut:
    case SortColumn::rate:
    case SortColumn::none: break;
  }
  return 0;
}

// The rates belong here and in needsWatch as well; the two sets overlap and neither implies the
// other.
bool isNumberColumn(SortColumn column) noexcept {
  switch (column) {
    case SortColumn::receiveQueue:
    case SortColumn::sendQueue:
    case SortColumn::bytes:
    case SortColumn::retransmissions:
    case SortColumn::rateIn:
    case SortColumn::rateOut:
    case SortColumn::rate: return true;
    default: return false;
  }
}

bool needsWatch(SortColumn column) noexcept {
  switch (column) {
    case SortColumn::direction:
    case SortColumn::age:
    case SortColumn::rateIn:
    case SortColumn::rateOut:
    case SortColumn::rate: return true;
    default: return false;
  }
}

void sortEndpoints(std::vector<Endpoint>& endpoints, SortKey key) {
  if (key.column == SortColumn::none) return;
  // Descending turns the test around instead of reversing the result, so ties keep their order
  // both ways: pids 5 (A), 9, 5 (B) become 9, A, B. The test must stay strict, as a comparison
  // that is true for equal elements breaks std::stable_sort's contract.
  std::stable_sort(endpoints.begin(), endpoints.end(), [key](const Endpoint& a, const Endpoint& b) {
    const int order = compareBy(key.column, a, b);
    return key.descending ? order > 0 : order < 0;
  });
}

}  // namespace iphelper::stat
