#pragma once

// The Linux library's own entry point beside the IP Helper ones: the tables
// of several network namespaces in one call, read without moving the calling
// thread, their owners found once for all. Windows' iphlpapi.dll has no such
// entry point: the module looks it up where first used and, without it,
// reads the machine's one table. Its name, its call and its answers, for the
// module and the Linux library alike. Pure types: no OS header.
//
// The entry point takes one machine word, a pointer to a NamespaceTablesCall,
// and answers a Windows code: 0 once every table and failure has been told,
// 87 for a call it cannot take, 8 where it had no memory to start. It tells
// them on the calling thread, after every read, in the order of the targets
// and, within one, of the tables; what it hands over lives until the
// callback returns.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace iphelper::abi {

inline constexpr std::string_view namespaceTablesName = "IphelperNamespaceTables";

// The tables, by their bit in NamespaceTablesCall::tables, in this order:
// TCP over IPv4 and IPv6 (class tcpTableOwnerPidAll), UDP over IPv4 and IPv6
// (udpTableOwnerPid, or udpTableOwnerPidPeer with `udpPeers`). With
// `statistics`, the classes of rows with their numbers instead:
// tcpTableOwnerPidAllStatistics and udpTableOwnerPidPeerStatistics.
inline constexpr std::uint32_t namespaceTableCount = 4;

// One namespace to read: the file that names it, and the identity that file
// must still have (st_dev, st_ino, and the kernel's id where not 0).
struct NamespaceTarget {
  const char* path = nullptr;  // NUL-terminated
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t id = 0;
};

// Why a namespace, or one table of it, was not read.
enum class NamespaceFailure : std::uint32_t {
  gone = 1,          // no namespace file at its path
  replaced = 2,      // its path names another network namespace now
  notOpened = 3,     // its file could not be opened (`code` says why)
  notPermitted = 4,  // entering it was refused to a caller without CAP_SYS_ADMIN
  notEntered = 5,    // the thread could not enter it (`code` says why; 5: refused)
  noThread = 6,      // no thread could be had to enter it
  table = 7,         // one table could not be read (`code` as a table call's)
};

// Tables callback: table `table` of target `target`, a Windows table of
// `size` bytes (its count, then its rows).
using NamespaceTableSeen = void (*)(void* context, std::uint32_t target, std::uint32_t table,
                                    const std::uint8_t* bytes, std::size_t size);
// Failure callback: target `target` not read, or only its table `table`
// (namespaceTableCount for the whole namespace), for `failure`, with a
// Windows code where it has one (else 0).
using NamespaceFailed = void (*)(void* context, std::uint32_t target, std::uint32_t table,
                                 NamespaceFailure failure, std::uint32_t code);

struct NamespaceTablesCall {
  std::uint32_t size = sizeof(NamespaceTablesCall);  // at least this, from the caller
  std::uint32_t tables = 0;                          // bit t: table t
  std::uint32_t udpPeers = 0;                        // 1: UDP rows with their peers
  std::uint32_t count = 0;                           // of targets
  const NamespaceTarget* targets = nullptr;
  void* context = nullptr;
  NamespaceTableSeen table = nullptr;
  NamespaceFailed failed = nullptr;
  std::uint32_t statistics = 0;  // 1: each row with its numbers
};

}  // namespace iphelper::abi
