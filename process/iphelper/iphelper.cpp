// The handle: loading iphlpapi.dll, resolving its entry points, the validity flag.

#include <string_view>

#include "platform/namespace_tables.h"
#include "platform/syslib.h"
#include "process/iphelper/internal.h"

namespace iphelper {
// Made on first use, so that a caller's own static initializer that queries an
// invalid handle gets it too, and handed out unchanged ever after.
const Error& invalidHandleError() noexcept {
  static const Error errInvalid("IPHelper not initialzed or broken");
  return errInvalid;
}

IPHelper::IPHelper() = default;
IPHelper::~IPHelper() = default;

struct handleAccess {
  static Error open(IPHelper& iph, const platform::LibraryLoader& loader) {
    using Field = std::unique_ptr<platform::Procedure> IPHelper::Library::*;
    struct EntryPointField {
      Field field;
      std::string_view name;
    };
    static constexpr EntryPointField entryPoints[] = {
        {&IPHelper::Library::getExtendedTcpTable, "GetExtendedTcpTable"},
        {&IPHelper::Library::getExtendedUdpTable, "GetExtendedUdpTable"},
        {&IPHelper::Library::getOwnerModuleFromTcpEntry, "GetOwnerModuleFromTcpEntry"},
        {&IPHelper::Library::getOwnerModuleFromTcp6Entry, "GetOwnerModuleFromTcp6Entry"},
        {&IPHelper::Library::getOwnerModuleFromUdpEntry, "GetOwnerModuleFromUdpEntry"},
        {&IPHelper::Library::getOwnerModuleFromUdp6Entry, "GetOwnerModuleFromUdp6Entry"},
    };
    // Made here and resolved where first used (resolveOptional), so that a
    // library without them serves the tables all the same.
    static constexpr EntryPointField optionalEntryPoints[] = {
        {&IPHelper::Library::getPerTcpConnectionEStats, "GetPerTcpConnectionEStats"},
        {&IPHelper::Library::getPerTcp6ConnectionEStats, "GetPerTcp6ConnectionEStats"},
        {&IPHelper::Library::setPerTcpConnectionEStats, "SetPerTcpConnectionEStats"},
        {&IPHelper::Library::setPerTcp6ConnectionEStats, "SetPerTcp6ConnectionEStats"},
        {&IPHelper::Library::namespaceTables, abi::namespaceTablesName},
        {&IPHelper::Library::iphelperWaysTaken, abi::waysTakenName},
    };
    auto library = std::make_unique<IPHelper::Library>();
    auto& lib = *library;
    lib.dll = std::make_shared<platform::SystemLibrary>("iphlpapi.dll", loader);
    // A failed load is not acted on here: the first look-up loads again and
    // reports it.
    (void)lib.dll->load();
    for (const auto& entryPoint : entryPoints) {
      auto& procedure = lib.*entryPoint.field;
      procedure = std::make_unique<platform::Procedure>(lib.dll, std::string(entryPoint.name));
      if (Error err = procedure->find()) {
        return platform::Errorf("could find proc %s: %s", {entryPoint.name, err});
      }
    }
    for (const auto& entryPoint : optionalEntryPoints) {
      lib.*entryPoint.field =
          std::make_unique<platform::Procedure>(lib.dll, std::string(entryPoint.name));
    }
    iph.library_ = std::move(library);
    iph.library_->valid.exchange(1, std::memory_order_seq_cst);
    return {};
  }
};

OptionalEntryPoint resolveOptional(platform::Procedure& procedure) {
  if (Error err = procedure.find()) {
    return {nullptr, platform::Errorf("could find proc %s: %s", {procedure.name(), err})};
  }
  return {&procedure, {}};
}

Opened newWithLoader(const platform::LibraryLoader& loader) {
  auto iph = std::make_unique<IPHelper>();
  if (Error err = handleAccess::open(*iph, loader)) return {nullptr, err};
  return {std::move(iph), {}};
}

Opened New() { return newWithLoader(platform::systemLoader()); }

}  // namespace iphelper
