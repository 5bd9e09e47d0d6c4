// Windows has one table for the whole machine: one namespace, the machine's.

#include <iphelper/namespaces.h>

#include "platform/network_namespaces.h"

namespace iphelper {

NetworkNamespaces ListNetworkNamespaces() {
  NetworkNamespace machine;
  machine.caller = true;
  return {{machine}, {}};
}

FoundNetworkNamespace FindNetworkNamespace(std::string_view) {
  return {{}, Error(std::string(platform::noNamespaces))};
}

}  // namespace iphelper
