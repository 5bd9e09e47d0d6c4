#pragma once

// Internal: the read of one table by the kernel's iterator (iter/tcp,
// iter/udp) over programs loaded before.

#include <functional>

#include "platform/linux/bpf/iterators.h"
#include "platform/linux/kernel/socket_record.h"
#include "platform/linux/read/table_reader.h"

namespace iphelper::platform::read {

// The read of a table by the loaded programs' iterator of its protocol and
// family, made and read on the calling thread, so that it walks that
// thread's network namespace. The iterator resumes by socket cookie, so a
// socket that stays through the read is handed over once, whatever comes and
// goes beside it: no read behind and no search. Answers otherWay where that
// protocol's iterator does not qualify, and where the read fails (with its
// errno), once `restart` has dropped what it handed over.
class IteratorReader final : public TableReader {
 public:
  // Over `iterators`, loaded, which must outlive the reader.
  explicit IteratorReader(const bpf::Iterators& iterators) : iterators_(iterators) {}
  [[nodiscard]] ReadEnd read(const Table& table,
                             const std::function<void(const kernel::SocketRecord&)>& add,
                             const std::function<void()>& restart) const override;
  // As read, each socket with its numbers, by the statistics programs; where
  // the running kernel lacks a field they need, otherWay with no error (the
  // table goes the netlink way, and the iterators serve the rest).
  [[nodiscard]] ReadEnd readWithStatistics(const Table& table,
                                           const kernel::EachWithStatistics& add,
                                           const std::function<void()>& restart) const override;

 private:
  const bpf::Iterators& iterators_;
};

}  // namespace iphelper::platform::read
