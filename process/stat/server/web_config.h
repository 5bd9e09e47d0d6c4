#pragma once

// Internal to iphelper-stat's server, reachable by its tests: --web-config,
// the web configuration file of Prometheus' exporters (node_exporter's
// --web.config.file), in YAML:
//
//   tls_server_config:
//     cert_file: server.crt      # paths relative to the file's folder
//     key_file: server.key
//     client_auth_type: RequireAndVerifyClientCert   # optional
//     client_ca_file: clients.crt                    # optional
//     min_version: TLS12                             # optional, TLS12 unless given
//     max_version: TLS13                             # optional
//   basic_auth_users:
//     prometheus: $2y$10$...     # bcrypt
//
// Keys that the exporters know and this server does not (cipher_suites,
// curve_preferences, http_server_config's headers) are refused, as unknown
// keys are.

#include <optional>
#include <string>
#include <string_view>

#include <iphelper/error.h>

#include "process/stat/server/credentials.h"

namespace iphelper::stat::server {

// How a client proves itself with a certificate, as Go's crypto/tls names it.
enum class ClientAuth {
  none,              // NoClientCert
  request,           // RequestClientCert: asked for, not required, not verified
  requireAny,        // RequireAnyClientCert: required, not verified
  verifyIfGiven,     // VerifyClientCertIfGiven
  requireAndVerify,  // RequireAndVerifyClientCert
};

// A TLS version as the file names it (TLS10 to TLS13): 0x0301 to 0x0304.
using TlsVersion = int;

struct TlsSettings {
  std::string certFile, keyFile;  // resolved against the file's folder
  ClientAuth clientAuth = ClientAuth::none;
  std::string clientCaFile;  // "" where none is given
  TlsVersion minVersion = 0x0303;
  TlsVersion maxVersion = 0;  // 0: the newest the library has
};

struct WebConfig {
  std::optional<TlsSettings> tls;
  Users users;  // basic_auth_users; none: no authentication
};

struct ParsedWebConfig {
  WebConfig config;
  Error err;
};

// The configuration in `text`, with relative paths taken from `folder`; an
// error that names the key (and the line, where YAML gives one) otherwise.
// An empty file is a valid one that asks for nothing.
[[nodiscard]] ParsedWebConfig parseWebConfig(std::string_view text, const std::string& folder);

// parseWebConfig of the file at `path`.
[[nodiscard]] ParsedWebConfig loadWebConfig(const std::string& path);

}  // namespace iphelper::stat::server
