/*
 * Gathers one table's rows from a socket source, passing each socket to FirstOwned and then to
 * Collector. When the read starts over, the rows gathered so far go, but FirstOwned keeps its
 * memory, so `whenOwned` runs at most once per collectTable.
 */
#include "platform/linux/library/collect_table.h"

#include <utility>

#include "platform/linux/read/netlink_read.h"

namespace iphelper::platform::library {
namespace {

using kernel::SocketRecord;

// Calls `whenOwned` at the first socket of a read that has an inode.
class FirstOwned {
 public:
  // Keeps a reference, so the function must outlive this object.
  explicit FirstOwned(const std::function<void()>& whenOwned) : whenOwned_(whenOwned) {}
  void see(const SocketRecord& s) {
    if (!seen_ && s.inode != 0) {
      seen_ = true;
      if (whenOwned_) whenOwned_();
    }
  }

 private:
  const std::function<void()>& whenOwned_;
  bool seen_ = false;
};

// Gathers the rows of one table, socket by socket.
class Collector {
 public:
  explicit Collector(const TableRequest& request) : request_(request) {}

  void add(const SocketRecord& s) {
    // Filters by state here too, whatever the read hands over.
    if (kernel::takes(request_.sockets, s.state)) table_.rows.append(*request_.layout, s);
  }
  void restart() { table_ = {}; }

  // The table, duplicates dropped.
  Collected finish() && {
    rows::dropDuplicates(*request_.layout, table_.rows);
    return std::move(table_);
  }

 private:
  const TableRequest& request_;
  Collected table_;
};

}  // namespace

Collected collectTable(const base::SocketSource& source, const TableRequest& request,
                       const std::function<void()>& whenOwned) {
  Collector table(request);
  FirstOwned owned(whenOwned);
  const int e = read::readTable(
      source, request.family, request.protocol, request.sockets,
      [&](const SocketRecord& s) {
        // Comes before the filter in add(), so a socket whose row is dropped can still trigger the
        // call.
        owned.see(s);
        table.add(s);
      },
      [&table] { table.restart(); });
  if (e != 0) {
    // A fresh result leaves behind the rows read before the failure.
    Collected failed;
    failed.error = e;
    return failed;
  }
  return std::move(table).finish();
}

}  // namespace iphelper::platform::library
