// The handle: loading iphlpapi.dll, resolving its entry points, the validity flag.

#include <string_view>

#include "platform/syslib.h"
#include "process/iphelper/internal.h"

namespace iphelper {
namespace {

// Made once, at module initialisation, and handed out unchanged.
const Error errInvalid("IPHelper not initialzed or broken");

}  // namespace

const Error& invalidHandleError() noexcept { return errInvalid; }

IPHelper::IPHelper() = default;
IPHelper::~IPHelper() = default;

struct handleAccess {
  static Error open(IPHelper& iph, const platform::LibraryLoader& loader) {
    using Field = std::unique_ptr<platform::Procedure> IPHelper::*;
    static constexpr struct {
      Field field;
      std::string_view name;
    } entryPoints[] = {
        {&IPHelper::getExtendedTcpTable, "GetExtendedTcpTable"},
        {&IPHelper::getExtendedUdpTable, "GetExtendedUdpTable"},
        {&IPHelper::getOwnerModuleFromTcpEntry, "GetOwnerModuleFromTcpEntry"},
        {&IPHelper::getOwnerModuleFromTcp6Entry, "GetOwnerModuleFromTcp6Entry"},
        {&IPHelper::getOwnerModuleFromUdpEntry, "GetOwnerModuleFromUdpEntry"},
        {&IPHelper::getOwnerModuleFromUdp6Entry, "GetOwnerModuleFromUdp6Entry"},
    };
    iph.dll = std::make_shared<platform::SystemLibrary>("iphlpapi.dll", loader);
    // A failed load is not acted on here: the first look-up loads again and
    // reports it.
    (void)iph.dll->load();
    for (const auto& entryPoint : entryPoints) {
      auto& procedure = iph.*entryPoint.field;
      procedure = std::make_unique<platform::Procedure>(iph.dll, std::string(entryPoint.name));
      if (Error err = procedure->find()) {
        return platform::Errorf("could find proc %s: %s", {entryPoint.name, err});
      }
    }
    iph.valid.exchange(1, std::memory_order_seq_cst);
    return {};
  }
};

Opened newWithLoader(const platform::LibraryLoader& loader) {
  auto iph = std::make_unique<IPHelper>();
  if (Error err = handleAccess::open(*iph, loader)) return {nullptr, err};
  return {std::move(iph), {}};
}

Opened New() { return newWithLoader(platform::systemLoader()); }

}  // namespace iphelper
