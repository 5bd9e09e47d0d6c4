#pragma once

// Linux's own IP Helper library: the entry points of iphlpapi.dll that the
// module uses, filling the Windows row layouts from the kernel's socket tables
// with the size protocol of the Windows calls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "platform/linux/socket_source.h"
#include "platform/syslib.h"

namespace iphelper::platform::kernel {

// The library over one socket source, and all the state it keeps between
// calls: the owner cache (a map lives at most OwnerCache::maxAge, and only
// while it knows every socket of the table asked for); the table kept after a
// 122 answer (given to the next call for the same table, once, in place of a
// second read; any other table drops it); and the TCP sockets of the other
// family that the dump of a TCP table read with it (given to the next TCP
// call of that family, once; the next TCP dump replaces them). Each is kept
// for pendingMaxAge after the last answer that gave the table read with it.
// Thread-safe. The state lives as long as the library; in the child of a
// fork, restartAfterFork gives it fresh state, since a lock may have been held
// by a thread that the child does not have.
class Library {
 public:
  explicit Library(const SocketSource& source);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // GetExtendedTcpTable: table classes TCP_TABLE_OWNER_PID_LISTENER,
  // _CONNECTIONS and _ALL, families AF_INET and AF_INET6. Answers 0 with the
  // table, 122 with the size needed in *size when the table does not fit, 87
  // for anything else it cannot take, or the Windows code of a failure
  // (windowsCode). Throws nothing.
  [[nodiscard]] std::uint32_t tcpTable(void* table, std::uint32_t* size, int order,
                                       std::uint32_t family, int tableClass,
                                       std::uint32_t reserved) noexcept;
  // GetExtendedUdpTable: table class UDP_TABLE_OWNER_PID, as above.
  [[nodiscard]] std::uint32_t udpTable(void* table, std::uint32_t* size, int order,
                                       std::uint32_t family, int tableClass,
                                       std::uint32_t reserved) noexcept;

  // How many owner scans this library has made.
  [[nodiscard]] std::uint64_t ownerScans() const;

  // Drops the state without touching it: for the child of a fork only.
  void restartAfterFork();

  // Reusing the table after a 122 answer rather than reading it again takes
  // the listing of 100,000 sockets over 10 processes (bench/workload 10 4950
  // 50) from 658 ms to 477 ms, medians of 25 interleaved runs on a busy
  // 15-core machine, at the same peak RSS (11.4 MB): it is kept.
  static constexpr std::chrono::milliseconds pendingMaxAge{100};

 private:
  struct State;
  struct OtherFamily;
  // The sockets of one table, from the other family's kept sockets or from the
  // kernel; the other family's sockets where the dump read both. The read
  // calls `whenOwned` at its first socket with an inode.
  [[nodiscard]] Collected read(const TableRequest& request, OtherFamily& other,
                               const std::function<void()>& whenOwned);
  [[nodiscard]] std::uint32_t fill(void* table, std::uint32_t* size, int order,
                                   const TableRequest& request);

  const SocketSource& source_;
  std::unique_ptr<State> state_;
};

// The library behind the exports, over the running kernel: one for the life
// of the process, started afresh in the child of a fork.
[[nodiscard]] Library& systemLibrary();

// The Windows code whose text names the cause of an errno: 5 for EACCES and
// EPERM, 8 for ENOMEM and ENOBUFS, 2 for ENOENT, 10024 for EMFILE and ENFILE,
// 31 for anything else.
[[nodiscard]] std::uint32_t windowsCode(int error);

// The six exports, over systemLibrary(). The four owner-module look-ups exist
// and answer 50 (not supported): this platform keeps no owner-module records.
std::uint32_t GetExtendedTcpTable(void* table, std::uint32_t* size, int order, std::uint32_t family,
                                  int tableClass, std::uint32_t reserved);
std::uint32_t GetExtendedUdpTable(void* table, std::uint32_t* size, int order, std::uint32_t family,
                                  int tableClass, std::uint32_t reserved);
std::uint32_t GetOwnerModuleFromTcpEntry(const void* entry, int infoClass, void* buffer,
                                         std::uint32_t* size);
std::uint32_t GetOwnerModuleFromTcp6Entry(const void* entry, int infoClass, void* buffer,
                                          std::uint32_t* size);
std::uint32_t GetOwnerModuleFromUdpEntry(const void* entry, int infoClass, void* buffer,
                                         std::uint32_t* size);
std::uint32_t GetOwnerModuleFromUdp6Entry(const void* entry, int infoClass, void* buffer,
                                          std::uint32_t* size);

// The library's exports by name, callable with six machine words.
struct Export {
  std::string_view name;
  EntryPoint entry;
};
[[nodiscard]] std::span<const Export> iphlpapiExports();

// How many owner scans systemLibrary() has made in this process.
[[nodiscard]] std::uint64_t ownerScans();

}  // namespace iphelper::platform::kernel
