// A build without a YAML library (Windows): no --web-config.

#include "process/stat/server/web_config.h"

namespace iphelper::stat::server {

ParsedWebConfig parseWebConfig(std::string_view, const std::string&) {
  return {{},
          Error("not in this build of iphelper-stat: it has no TLS (OpenSSL), no bcrypt "
                "(libcrypt) and no YAML parser")};
}

ParsedWebConfig loadWebConfig(const std::string&) { return parseWebConfig({}, {}); }

}  // namespace iphelper::stat::server
