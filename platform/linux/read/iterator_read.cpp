#include "platform/linux/read/iterator_read.h"

#include <netinet/in.h>

#include <cerrno>

namespace iphelper::platform::read {

ReadEnd IteratorReader::read(const Table& table,
                             const std::function<void(const kernel::SocketRecord&)>& add,
                             const std::function<void()>& restart) const {
  const auto& q = iterators_.qualification();
  if (!(table.protocol == IPPROTO_TCP ? q.tcpTables : q.udpTables)) return {0, true};
  const int error = iterators_.readSockets(table.protocol, table.family, table.sockets, add);
  if (error == 0) return {};
  // A part of a table is no table: the call reads it again another way.
  restart();
  return {error, true};
}

ReadEnd IteratorReader::readWithStatistics(const Table& table,
                                           const kernel::EachWithStatistics& add,
                                           const std::function<void()>& restart) const {
  const auto& q = iterators_.qualification();
  if (!(table.protocol == IPPROTO_TCP ? q.tcpTables : q.udpTables)) return {0, true};
  const int error =
      iterators_.readSocketsWithStatistics(table.protocol, table.family, table.sockets, add);
  if (error == 0) return {};
  restart();
  // ENOTSUP here: the kernel lacks a field the numbers need, which is no
  // failure of the iterators; the table is read the netlink way.
  return {error == ENOTSUP ? 0 : error, true};
}

}  // namespace iphelper::platform::read
