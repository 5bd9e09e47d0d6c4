#include "platform/linux/read/netlink_read.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <string>

#include "platform/linux/read/skip_search.h"

namespace iphelper::platform::read {
namespace {

using kernel::DumpResult;
using kernel::SocketRecord;
using kernel::SocketRecords;
using kernel::Sockets;

// The errors of a kernel without socket diagnostics for a protocol or family.
bool noDiagnostics(int error) {
  return error == ENOENT || error == EPROTONOSUPPORT || error == EOPNOTSUPP ||
         error == EAFNOSUPPORT;
}

// Takes a table's dumps, each with a second read behind it beside it (where
// that agrees, no read after the first is needed); takes them again while the
// kernel marks one as interrupted, a bounded number of times (`restart` drops
// what the dumps before handed over), then looks for what the ones kept can
// have skipped. With `withStatistics`, the dumps ask for each socket's numbers
// and hand them to it, in place of `add`.
DumpResult dumpWhole(const base::SocketSource& source, std::uint8_t family, std::uint8_t protocol,
                     Sockets sockets, const std::function<void(const SocketRecord&)>& add,
                     const kernel::EachWithStatistics* withStatistics,
                     const std::function<void()>& restart, std::size_t& socketsRead) {
  // Every TCP socket is the listening ones, then the rest: two of the
  // kernel's hash tables, so that neither walk is made again for the other's.
  constexpr Sockets tcpDumps[] = {Sockets::listening, Sockets::notListening};
  const std::span<const Sockets> dumps = protocol == IPPROTO_TCP && sockets == Sockets::all
                                             ? std::span<const Sockets>(tcpDumps)
                                             : std::span<const Sockets>(&sockets, 1);
  for (int attempt = 1;; ++attempt) {
    std::array<ReadSockets, 2> reads;
    std::array<std::optional<LaggingRead>, 2> lagging;
    std::array<const SocketRecords*, 2> behind{};
    DumpResult whole;
    for (std::size_t d = 0; d < dumps.size(); ++d) {
      auto& behindThis = lagging[d].emplace(source, family, protocol, dumps[d]);
      std::size_t count = 0;
      const DumpResult result =
          withStatistics == nullptr
              ? source.dump(family, protocol, dumps[d],
                            [&](const SocketRecord& s) {
                              reads[d].add(s);
                              add(s);
                              behindThis.received(++count);
                            })
              : source.dumpWithStatistics(
                    family, protocol, dumps[d],
                    [&](const SocketRecord& s, const kernel::SocketStatistics& numbers) {
                      reads[d].add(s);
                      (*withStatistics)(s, numbers);
                      behindThis.received(++count);
                    });
      behind[d] = behindThis.finish();
      socketsRead += count + (behind[d] != nullptr ? behind[d]->size() : 0);
      if (result.error != 0) return result;
      reads[d].finish(result, protocol);
      whole.interrupted = whole.interrupted || result.interrupted;
    }
    if (whole.interrupted && attempt < maxInterruptedDumps) {
      restart();
      continue;
    }
    for (std::size_t d = 0; d < dumps.size(); ++d) {
      const int after = searchSkipped(source, family, protocol, dumps[d], reads[d], add, behind[d]);
      // The read behind is counted above; each other read after the first
      // reads about as many sockets as the first.
      const int more = after - (behind[d] != nullptr ? 1 : 0);
      if (more > 0) socketsRead += static_cast<std::size_t>(more) * reads[d].ids().size();
    }
    return whole;
  }
}

}  // namespace

ReadEnd NetlinkReader::read(const Table& table, const std::function<void(const SocketRecord&)>& add,
                            const std::function<void()>& restart) const {
  return readWith(table, add, nullptr, restart);
}

ReadEnd NetlinkReader::readWithStatistics(const Table& table, const kernel::EachWithStatistics& add,
                                          const std::function<void()>& restart) const {
  const std::function<void(const SocketRecord&)> without = [&add](const SocketRecord& s) {
    add(s, kernel::SocketStatistics{});
  };
  return readWith(table, without, &add, restart);
}

ReadEnd NetlinkReader::readWith(const Table& table,
                                const std::function<void(const SocketRecord&)>& add,
                                const kernel::EachWithStatistics* withStatistics,
                                const std::function<void()>& restart) const {
  const auto [family, protocol, sockets] = table;
  std::size_t socketsRead = 0;
  const DumpResult result =
      dumpWhole(source_, family, protocol, sockets, add, withStatistics, restart, socketsRead);
  if (result.error == 0) return {0, false, socketsRead};
  if (!result.refused && !noDiagnostics(result.error)) return {result.error};
  restart();
  std::string name = protocol == IPPROTO_TCP ? "tcp" : "udp";
  if (family == AF_INET6) name += '6';
  const auto text = source_.procNet(name);
  // Where the system refused netlink, that is the cause of a table that
  // /proc/net cannot give either.
  if (text.error != 0) return {result.refused ? result.error : text.error};
  for (const auto& s : text.sockets) add(s);
  const int after = text.resumed ? searchSkippedText(source_, name, text.sockets, add) : 0;
  return {0, false, text.sockets.size() * static_cast<std::size_t>(1 + after)};
}

}  // namespace iphelper::platform::read
