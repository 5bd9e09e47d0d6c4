#pragma once

// Internal to iphelper-stat: the server behind serveMetrics. On Linux it is a
// module of its own (iphelper-stat-server.so) with OpenSSL, zlib, yaml-cpp
// and libcrypt, which iphelper-stat loads when --listen starts, so that no
// other run of the command loads and relocates them; on Windows it is linked
// in.

#include <functional>
#include <string_view>

#include "process/stat/http_server.h"

namespace iphelper::stat::server {

// serveMetrics itself.
[[nodiscard]] Error serve(const ServeSettings& settings, const std::function<std::string()>& read,
                          const std::function<void(std::string_view url)>& listening,
                          const std::function<void(std::string_view warning)>& warn);

// The module's one entry point, "iphelper_stat_serve": serve() with its
// arguments and its result behind one pointer. The command and the module are
// built together, with one C++ runtime.
struct ServeCall {
  const ServeSettings& settings;
  const std::function<std::string()>& read;
  const std::function<void(std::string_view url)>& listening;
  const std::function<void(std::string_view warning)>& warn;
  Error result;
};
using ServeEntry = void (*)(ServeCall* call);
inline constexpr const char* serveEntryName = "iphelper_stat_serve";

}  // namespace iphelper::stat::server
