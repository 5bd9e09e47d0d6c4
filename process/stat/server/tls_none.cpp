// A build without OpenSSL (Windows, where mingw-w64 has none): no TLS.

#include "process/stat/server/tls.h"

namespace iphelper::stat::server {

MadeTls makeTls(const TlsSettings&) {
  return {nullptr, Error("tls_server_config is not in this build of iphelper-stat: it has no "
                         "OpenSSL")};
}

}  // namespace iphelper::stat::server
