#pragma once

// Internal: the rows of one table, gathered socket by socket as a read hands
// them over.

#include <utility>

#include "platform/linux/kernel/sockdiag.h"
#include "platform/linux/kernel/socket_record.h"
#include "platform/linux/rows/table_writer.h"

namespace iphelper::platform::rows {

// Gathers the rows of one table of layout `l` that take `sockets`: a socket
// in another state is left out whatever way read it (a read of /proc/net
// hands over every state).
class Collector {
 public:
  Collector(const Layout& l, kernel::Sockets sockets) : layout_(l), sockets_(sockets) {}

  // With its numbers where the layout has a place for them.
  void add(const kernel::SocketRecord& s, const kernel::SocketStatistics* numbers = nullptr) {
    if (kernel::takes(sockets_, s.state)) rows_.append(layout_, s, numbers);
  }
  // Drops every row gathered.
  void restart() { rows_ = {}; }

  // The rows, duplicates dropped.
  [[nodiscard]] Rows finish() && {
    dropDuplicates(layout_, rows_);
    return std::move(rows_);
  }

 private:
  const Layout& layout_;
  const kernel::Sockets sockets_;
  Rows rows_;
};

}  // namespace iphelper::platform::rows
