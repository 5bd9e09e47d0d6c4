#pragma once

// Internal: one table's read, behind one small interface, so that a call can
// read its table one way or, where that way cannot serve it, another.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/linux/kernel/sockdiag.h"
#include "platform/linux/kernel/socket_record.h"
#include "platform/linux/kernel/socket_statistics.h"

namespace iphelper::platform::read {

// A kernel table (AF_INET or AF_INET6; IPPROTO_TCP or IPPROTO_UDP) and the
// sockets of it that a call asks for.
struct Table {
  std::uint8_t family = 0;
  std::uint8_t protocol = 0;
  kernel::Sockets sockets = kernel::Sockets::all;
};

// How a read ended: a whole table (error 0), the errno that fails the call,
// or otherWay: this way could not read the table in this call (it is not to
// be had here, or it failed midway), nothing it handed over counts, and the
// call reads the table again, whole, another way; `error` is then the errno
// of the failure (0: the way does not serve this table), which sends later
// calls another way too.
struct ReadEnd {
  int error = 0;
  bool otherWay = false;
  // The sockets that the kernel handed over in every read the way made for
  // the table (again for each read after the first): what its cost follows.
  std::size_t socketsRead = 0;
};

// A way of reading a table of the calling thread's network namespace as the
// kernel holds it during the call. One reader serves every call of every
// thread at once.
class TableReader {
 public:
  virtual ~TableReader() = default;
  // Hands `add` each socket of `table` that the read finds, on the calling
  // thread, each at least once (the caller drops duplicates); `restart` is
  // called before the table is read again within the call, to drop what was
  // handed over.
  [[nodiscard]] virtual ReadEnd read(const Table& table,
                                     const std::function<void(const kernel::SocketRecord&)>& add,
                                     const std::function<void()>& restart) const = 0;
  // As read, each socket handed over with its numbers, read with it (a
  // socket that only a later read of the call showed comes with none). A way
  // that cannot give them sends the call on: otherWay.
  [[nodiscard]] virtual ReadEnd readWithStatistics(const Table& table,
                                                   const kernel::EachWithStatistics& add,
                                                   const std::function<void()>& restart) const {
    static_cast<void>(table);
    static_cast<void>(add);
    static_cast<void>(restart);
    return {0, true};
  }
};

}  // namespace iphelper::platform::read
