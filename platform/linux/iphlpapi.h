#pragma once

// Linux's own IP Helper library: the entry points of iphlpapi.dll that the
// module uses, filling the Windows row layouts from the kernel's socket tables.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "platform/linux/procnet.h"
#include "platform/linux/sockdiag.h"
#include "platform/syslib.h"

namespace iphelper::platform::kernel {

// GetExtendedTcpTable: table classes 3 (listeners), 4 (connections) and 5
// (all) with owning pids, families AF_INET (2) and AF_INET6 (23). Answers 0 with
// the table, 122 with the size needed in *size when the table does not fit,
// 87 for anything else it cannot take, or the Windows code of a kernel failure.
std::uint32_t GetExtendedTcpTable(void* table, std::uint32_t* size, int order, std::uint32_t family,
                                  int tableClass, std::uint32_t reserved);
// GetExtendedUdpTable: table class 1 (owning pids), as above.
std::uint32_t GetExtendedUdpTable(void* table, std::uint32_t* size, int order, std::uint32_t family,
                                  int tableClass, std::uint32_t reserved);

// The four owner-module look-ups exist and answer 50 (not supported): this
// platform keeps no owner-module records.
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

// How many /proc scans for owners the library has made in this process.
[[nodiscard]] std::uint64_t ownerScans();

// Where the library reads the kernel's tables: sock_diag, then /proc/net.
struct KernelTables {
  int (*dump)(std::uint8_t family, std::uint8_t protocol,
              const std::function<void(const SocketRecord&)>& each);
  ProcNetResult (*procNet)(std::string_view name);
};

// For tests: the calls of this thread read `tables` while this lives.
class ScopedKernelTables {
 public:
  explicit ScopedKernelTables(const KernelTables& tables);
  ~ScopedKernelTables();
  ScopedKernelTables(const ScopedKernelTables&) = delete;
  ScopedKernelTables& operator=(const ScopedKernelTables&) = delete;

 private:
  const KernelTables* previous_;
};

}  // namespace iphelper::platform::kernel
