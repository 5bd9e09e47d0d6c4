#pragma once

// Internal: what the module and the platform agree on about network
// namespaces. ListNetworkNamespaces and FindNetworkNamespace have one source
// file per operating system (network_namespaces_linux.cpp, _windows.cpp).

#include <string_view>

namespace iphelper::platform {

// The error of a namespace on a system that has none but the machine's.
inline constexpr std::string_view noNamespaces =
    "the system has no network namespaces: its one table is the whole machine's";

}  // namespace iphelper::platform
