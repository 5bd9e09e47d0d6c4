#pragma once

// Internal: the rows of one table, as read.

#include <cstdint>
#include <functional>

#include "platform/linux/base/socket_source.h"
#include "platform/linux/kernel/sockdiag.h"
#include "platform/linux/rows/table_writer.h"

namespace iphelper::platform::library {

// One Windows table: its layout, the kernel table it comes from (AF_INET or
// AF_INET6, IPPROTO_TCP or IPPROTO_UDP) and the sockets it takes.
struct TableRequest {
  const rows::Layout* layout;
  std::uint8_t family;
  std::uint8_t protocol;
  kernel::Sockets sockets;
};

// One table as read.
struct Collected {
  rows::Rows rows;
  int error = 0;  // an errno, with no rows at all
};

// Reads the rows of one table, duplicates dropped. `whenOwned` is called
// at the first socket that has an inode, once: from then on the table needs
// owners, and a scan can run beside the rest of the read.
[[nodiscard]] Collected collectTable(const base::SocketSource& source, const TableRequest& request,
                                     const std::function<void()>& whenOwned = {});

}  // namespace iphelper::platform::library
