// --web-config read with yaml-cpp.

#include <yaml-cpp/yaml.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "process/stat/server/web_config.h"

namespace iphelper::stat::server {
namespace {

// The error of a key: "--web-config: KEY: PROBLEM (line N)".
struct Refusal {
  std::string text;
};

// Does not return: it throws to parseWebConfig, which turns the text into the result's Error. That
// is why version() and clientAuth() may end with a call to it and no return after it.
[[noreturn]] void refuse(const YAML::Node& node, const std::string& key,
                         const std::string& problem) {
  std::string text = key + ": " + problem;
  const YAML::Mark mark = node.Mark();
  if (mark.line >= 0) text += " (line " + std::to_string(mark.line + 1) + ")";
  throw Refusal{text};
}

// A key with nothing after it is a null node, not a scalar, and is refused here. The text is taken
// as written, so an unquoted 12 is "12".
std::string scalar(const YAML::Node& node, const std::string& key) {
  if (!node.IsScalar()) refuse(node, key, "not a text");
  return node.Scalar();
}

// "section.name", as the refusals name a key.
std::string keyIn(const std::string& section, const std::string& name) {
  std::string key = section;
  key += '.';
  key += name;
  return key;
}

std::string pathIn(const std::string& folder, const std::string& path) {
  // An empty path stays empty, so that tlsSettings still sees it as missing instead of as the
  // folder. With the folder "/etc/stat", "server.crt" becomes "/etc/stat/server.crt" and
  // "/srv/a.crt" is left alone.
  if (path.empty() || path.front() == '/' || folder.empty()) return path;
  return folder + "/" + path;
}

// Matches the whole name, case included: "tls12" is refused. The numbers rise with the versions,
// which lets tlsSettings compare two of them with <.
TlsVersion version(const YAML::Node& node, const std::string& key) {
  constexpr std::array<std::pair<std::string_view, TlsVersion>, 4> versions = {{
      {"TLS10", 0x0301},
      {"TLS11", 0x0302},
      {"TLS12", 0x0303},
      {"TLS13", 0x0304},
  }};
  const std::string text = scalar(node, key);
  for (const auto& [name, number] : versions)
    if (text == name) return number;
  refuse(node, key, "'" + text + "' is not TLS10, TLS11, TLS12 or TLS13");
}

ClientAuth clientAuth(const YAML::Node& node, const std::string& key) {
  constexpr std::array<std::pair<std::string_view, ClientAuth>, 5> kinds = {{
      {"NoClientCert", ClientAuth::none},
      {"RequestClientCert", ClientAuth::request},
      {"RequireAnyClientCert", ClientAuth::requireAny},
      {"VerifyClientCertIfGiven", ClientAuth::verifyIfGiven},
      {"RequireAndVerifyClientCert", ClientAuth::requireAndVerify},
  }};
  const std::string text = scalar(node, key);
  for (const auto& [name, kind] : kinds)
    if (text == name) return kind;
  refuse(node, key,
         "'" + text +
             "' is not NoClientCert, RequestClientCert, RequireAnyClientCert, "
             "VerifyClientCertIfGiven or RequireAndVerifyClientCert");
}

// Reads the keys in whatever order the file has them, so the rules that join several keys are
// checked only after the loop.
TlsSettings tlsSettings(const YAML::Node& node, const std::string& folder) {
  const std::string section = "tls_server_config";
  if (!node.IsMap()) refuse(node, section, "not a map of keys");
  TlsSettings tls;
  for (const auto& entry : node) {
    // A key that is not a plain text makes as() throw a YAML::Exception, which parseWebConfig
    // catches beside Refusal.
    const auto name = entry.first.as<std::string>();
    const std::string key = keyIn(section, name);
    const YAML::Node& value = entry.second;
    if (name == "cert_file") {
      tls.certFile = pathIn(folder, scalar(value, key));
    } else if (name == "key_file") {
      tls.keyFile = pathIn(folder, scalar(value, key));
    } else if (name == "client_ca_file") {
      tls.clientCaFile = pathIn(folder, scalar(value, key));
    } else if (name == "client_auth_type") {
      tls.clientAuth = clientAuth(value, key);
    } else if (name == "min_version") {
      tls.minVersion = version(value, key);
    } else if (name == "max_version") {
      tls.maxVersion = version(value, key);
    } else if (name == "prefer_server_cipher_suites") {
      (void)scalar(value, key);  // OpenSSL's server prefers its own order anyway
    } else if (name == "cipher_suites" || name == "curve_preferences" || name == "cert" ||
               name == "key" || name == "client_allowed_sans") {
      // Passing entry.first puts the line of the key itself into the message, also where its value
      // starts on a later line.
      refuse(entry.first, key, "not supported by iphelper-stat (OpenSSL's defaults serve)");
    } else {
      refuse(entry.first, key, "not a key of tls_server_config");
    }
  }
  // Catches both a key that was left out and one given as an empty text.
  if (tls.certFile.empty()) refuse(node, section, "cert_file is missing");
  if (tls.keyFile.empty()) refuse(node, section, "key_file is missing");
  // Only these two kinds check a chain and so need CAs. The next two checks refuse either half
  // without the other: a CA file beside RequireAnyClientCert would suggest a verification that
  // does not take place.
  const bool verifies =
      tls.clientAuth == ClientAuth::verifyIfGiven || tls.clientAuth == ClientAuth::requireAndVerify;
  if (verifies && tls.clientCaFile.empty())
    refuse(node, section, "client_auth_type verifies certificates and client_ca_file is missing");
  if (!verifies && !tls.clientCaFile.empty())
    refuse(node, section, "client_ca_file is given and client_auth_type does not verify");
  // The default minimum counts as well: max_version TLS11 alone is 0x0302 against 0x0303 and is
  // refused, while TLS12 alone passes. A maximum of 0 means no bound and is not compared.
  if (tls.maxVersion != 0 && tls.maxVersion < tls.minVersion)
    refuse(node, section, "max_version is below min_version");
  return tls;
}

Users users(const YAML::Node& node) {
  const std::string section = "basic_auth_users";
  if (!node.IsMap()) refuse(node, section, "not a map of users to bcrypt hashes");
  Users users;
  for (const auto& entry : node) {
    const auto name = entry.first.as<std::string>();
    const std::string key = keyIn(section, name);
    const std::string hash = scalar(entry.second, key);
    // Basic authentication sends "user:password" and the first colon ends the user, so such a name
    // could never be matched.
    if (name.find(':') != std::string::npos) refuse(entry.first, key, "a user name holds no ':'");
    // Checked while the file is read, so that a password left in plain text is reported at the
    // start with its line, not as a login that fails later.
    if (!isBcryptHash(hash))
      refuse(entry.second, key, "not a bcrypt hash ($2y$, $2b$ or $2a$ and 56 characters)");
    users.emplace(name, hash);
  }
  return users;
}

}  // namespace

// Nothing that the helpers or yaml-cpp throw as a Refusal or a YAML::Exception leaves this
// function; the caller sees it in err.
ParsedWebConfig parseWebConfig(std::string_view text, const std::string& folder) {
  ParsedWebConfig parsed;
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    // An empty text, or one of comments alone, loads as a null node.
    if (root.IsNull()) return parsed;
    if (!root.IsMap()) refuse(root, "the file", "not a map of keys");
    for (const auto& entry : root) {
      const auto name = entry.first.as<std::string>();
      if (name == "tls_server_config") {
        // A section's name with nothing under it counts as a section left out: tls stays unset.
        if (!entry.second.IsNull()) parsed.config.tls = tlsSettings(entry.second, folder);
      } else if (name == "basic_auth_users") {
        if (!entry.second.IsNull()) parsed.config.users = users(entry.second);
      } else if (name == "http_server_config") {
        // Only http2, which this server, HTTP/1.1 alone, leaves aside.
        if (!entry.second.IsNull() &&
            (!entry.second.IsMap() || entry.second.size() != 1 || !entry.second["http2"]))
          refuse(entry.second, name, "not supported by iphelper-stat, but for http2");
      } else {
        refuse(entry.first, name, "not a key of a web config");
      }
    }
  } catch (const Refusal& refusal) {
    // Drops what was read before the error: a valid tls_server_config followed by a bad user must
    // not come back as half a configuration.
    parsed = {};
    parsed.err = Error(refusal.text);
  } catch (const YAML::Exception& e) {
    parsed = {};
    parsed.err = Error(e.what());
  }
  return parsed;
}

ParsedWebConfig loadWebConfig(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return {{}, Error("cannot open " + path)};
  const std::string text(std::istreambuf_iterator<char>(file), {});
  if (file.bad()) return {{}, Error("cannot read " + path)};
  const auto slash = path.rfind('/');
  // The folder that relative paths start from: "web.yml" gives ".", "/web.yml" gives "/" and
  // "/etc/stat/web.yml" gives "/etc/stat".
  const std::string folder = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                                        : path.substr(0, slash);
  ParsedWebConfig parsed = parseWebConfig(text, folder);
  if (parsed.err) parsed.err = Error(path + ": " + std::string(parsed.err.text()));
  return parsed;
}

}  // namespace iphelper::stat::server
