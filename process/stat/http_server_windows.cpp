// On Windows the server is linked into the command.

#include "process/stat/http_server.h"
#include "process/stat/server/serve.h"

namespace iphelper::stat {

Error serveMetrics(const ServeSettings& settings, const std::function<std::string()>& read,
                   const std::function<void(std::string_view url)>& listening,
                   const std::function<void(std::string_view warning)>& warn) {
  return server::serve(settings, read, listening, warn);
}

}  // namespace iphelper::stat
