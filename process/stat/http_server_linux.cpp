// On Linux the server is the module iphelper-stat-server.so, loaded here:
// installed, it is IPHELPER_SERVER_MODULE from the command's folder; in the
// build tree, beside the command.

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <string>

#include "process/stat/http_server.h"
#include "process/stat/server/serve.h"

namespace iphelper::stat {
namespace {

// The folder of the running command, "" where the system does not say.
std::string commandFolder() {
  std::array<char, 4096> path{};
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) == path.size()) return {};
  const std::string exe(path.data(), static_cast<std::size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

}  // namespace

Error serveMetrics(const ServeSettings& settings, const std::function<std::string()>& read,
                   const std::function<void(std::string_view url)>& listening,
                   const std::function<void(std::string_view warning)>& warn) {
  const std::string folder = commandFolder();
  void* module = nullptr;
  std::string problem;
  for (const std::string& path :
       {folder + "/" + IPHELPER_SERVER_MODULE, folder + "/iphelper-stat-server.so"}) {
    // Loaded for good: the server runs until the process ends.
    module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module != nullptr) break;
    if (problem.empty()) problem = dlerror();
  }
  if (module == nullptr) return Error("cannot load the server of --listen: " + problem);
  const auto entry = reinterpret_cast<server::ServeEntry>(dlsym(module, server::serveEntryName));
  if (entry == nullptr)
    return Error(std::string("cannot load the server of --listen: no ") + server::serveEntryName);
  server::ServeCall call{settings, read, listening, warn, {}};
  entry(&call);
  return call.result;
}

}  // namespace iphelper::stat
