#pragma once

// Internal to iphelper-stat's server: TLS on the accepted connections, from
// the web config's files, through OpenSSL (asio::ssl); one source file for a
// build with OpenSSL and one for a build without (Windows).

#include <memory>

#include <iphelper/error.h>
#include <boost/asio/ip/tcp.hpp>

#include "process/stat/server/web_config.h"

namespace iphelper::stat::server {

class Hub;

class TlsServer {
 public:
  virtual ~TlsServer() = default;
  // Serves `socket`, just accepted, over TLS as one of `hub`'s connections.
  virtual void serve(Hub& hub, boost::asio::ip::tcp::socket socket) = 0;
};

struct MadeTls {
  std::unique_ptr<TlsServer> tls;
  Error err;
};
// The certificate, the key and the client CAs read now: an error that names
// the file and OpenSSL's reason where one cannot be used.
[[nodiscard]] MadeTls makeTls(const TlsSettings& settings);

}  // namespace iphelper::stat::server
