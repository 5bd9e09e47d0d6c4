// --web-config as Prometheus' exporters write it, and the real bcrypt
// (libcrypt) behind basic_auth_users.

#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process/stat/server/credentials.h"
#include "process/stat/server/web_config.h"

namespace iphelper::stat::server {
namespace {

// bcrypt (cost 4) of "scrape-secret", in its three spellings.
constexpr std::string_view hash2y = "$2y$04$abcdefghijklmnopqrstuuKLvVYiVwiPwoRaKwUkZKXFafd3RmqEi";
// The three constants carry the same cost, salt and digest and differ in the letter after $2
// alone, so one password has to satisfy each of them.
constexpr std::string_view hash2b = "$2b$04$abcdefghijklmnopqrstuuKLvVYiVwiPwoRaKwUkZKXFafd3RmqEi";
constexpr std::string_view hash2a = "$2a$04$abcdefghijklmnopqrstuuKLvVYiVwiPwoRaKwUkZKXFafd3RmqEi";

// Relative paths are joined to the folder given as the second argument and absolute ones are kept:
// server.crt becomes /etc/iphelper/server.crt, while /etc/keys/server.key stays as it is. Quoted
// and bare values are mixed on purpose, since both must come out without quotes.
TEST(WebConfig, TheExportersFormWithPathsFromItsFolder) {
  const ParsedWebConfig parsed = parseWebConfig(
      "# node_exporter's web config\n"
      "tls_server_config:\n"
      "  cert_file: server.crt\n"
      "  key_file: /etc/keys/server.key\n"
      "  client_auth_type: RequireAndVerifyClientCert\n"
      "  client_ca_file: \"clients.crt\"\n"
      "  min_version: TLS13\n"
      "basic_auth_users:\n"
      "  prometheus: '" +
          std::string(hash2y) +
          "'\n"
          "  grafana: " +
          std::string(hash2b) +
          "\n"
          "http_server_config:\n"
          "  http2: false\n",
      "/etc/iphelper");
  ASSERT_FALSE(parsed.err) << parsed.err.text();
  // Asserted, not expected, because the next line dereferences the optional.
  ASSERT_TRUE(parsed.config.tls);
  const TlsSettings& tls = *parsed.config.tls;
  EXPECT_EQ(tls.certFile, "/etc/iphelper/server.crt");
  EXPECT_EQ(tls.keyFile, "/etc/keys/server.key");
  EXPECT_EQ(tls.clientCaFile, "/etc/iphelper/clients.crt");
  EXPECT_EQ(tls.clientAuth, ClientAuth::requireAndVerify);
  // 0x0304 is the protocol number of TLS 1.3. The text sets no max_version, and 0 stands for that.
  EXPECT_EQ(tls.minVersion, 0x0304);
  EXPECT_EQ(tls.maxVersion, 0);
  EXPECT_EQ(parsed.config.users,
            (Users{{"prometheus", std::string(hash2y)}, {"grafana", std::string(hash2b)}}));

  // A tls_server_config key with no value under it counts as no TLS at all, not as a section whose
  // cert_file is missing.
  for (const std::string_view empty : {"", "# nothing\n", "tls_server_config:\n"}) {
    const ParsedWebConfig none = parseWebConfig(empty, ".");
    EXPECT_FALSE(none.err) << none.err.text();
    EXPECT_FALSE(none.config.tls);
    EXPECT_TRUE(none.config.users.empty());
  }
  // Users without a TLS section are a complete configuration: passwords do not require a
  // certificate.
  const ParsedWebConfig users =
      parseWebConfig("basic_auth_users:\n  a: " + std::string(hash2a) + "\n", ".");
  EXPECT_FALSE(users.err) << users.err.text();
  EXPECT_FALSE(users.config.tls);
}

// Each text breaks one rule, and the message has to name the key at fault. Expected messages are
// matched as substrings, so words around them may change without touching the table.
TEST(WebConfig, RefusedWithTheKeyThatIsWrong) {
  const std::string hash(hash2y);
  struct Case {
    std::string text, said;
  };
  // The last text leaves a brace open, which breaks the YAML itself, so no key can be named and
  // just the word "line" is looked for.
  const Case cases[] = {
      {"tls_config:\n  cert_file: a\n", "tls_config: not a key of a web config (line 1)"},
      {"tls_server_config:\n  key_file: k\n", "cert_file is missing"},
      {"tls_server_config:\n  cert_file: c\n", "key_file is missing"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  certfile: x\n",
       "tls_server_config.certfile: not a key of tls_server_config (line 4)"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  cipher_suites: "
       "[TLS_AES_128_GCM_SHA256]\n",
       "tls_server_config.cipher_suites: not supported"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  min_version: TLS14\n",
       "'TLS14' is not TLS10, TLS11, TLS12 or TLS13"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  min_version: TLS13\n"
       "  max_version: TLS12\n",
       "max_version is below min_version"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  client_auth_type: Maybe\n",
       "'Maybe' is not NoClientCert"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  client_auth_type: "
       "RequireAndVerifyClientCert\n",
       "client_ca_file is missing"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  client_ca_file: ca\n",
       "client_ca_file is given and client_auth_type does not verify"},
      {"tls_server_config:\n  cert_file: [a, b]\n  key_file: k\n", "cert_file: not a text"},
      {"basic_auth_users:\n  prometheus: secret\n",
       "basic_auth_users.prometheus: not a bcrypt hash"},
      {"basic_auth_users:\n  - prometheus\n", "basic_auth_users: not a map"},
      {"basic_auth_users:\n  \"a:b\": " + hash + "\n", "a user name holds no ':'"},
      {"http_server_config:\n  headers:\n    X: y\n", "http_server_config: not supported"},
      {"- a list\n", "the file: not a map of keys"},
      {"tls_server_config: {cert_file: c\n", "line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedWebConfig parsed = parseWebConfig(c.text, ".");
    ASSERT_TRUE(parsed.err);
    EXPECT_THAT(std::string(parsed.err.text()), ::testing::HasSubstr(c.said));
    // A refused text leaves the whole result empty, so a caller cannot pick up half of a
    // configuration, such as TLS settings read before the bad key.
    EXPECT_FALSE(parsed.config.tls);
    EXPECT_TRUE(parsed.config.users.empty());
  }
  // Loading adds the reading of the file to the parsing, and a file that cannot be read is
  // reported by its path.
  const ParsedWebConfig missing = loadWebConfig("/nonexistent/web.yml");
  ASSERT_TRUE(missing.err);
  EXPECT_THAT(std::string(missing.err.text()), ::testing::HasSubstr("/nonexistent/web.yml"));
}

// The headers pass through verify, remember and known in that order: verify checks the password
// against the hash, and after remember the same header is answered as allowed by known.
TEST(WebConfig, LibcryptsBcryptInEachSpelling) {
  MadeCredentials made = makeCredentials(
      {{"y", std::string(hash2y)}, {"b", std::string(hash2b)}, {"a", std::string(hash2a)}});
  ASSERT_FALSE(made.err) << made.err.text();
  Credentials& credentials = *made.credentials;
  // base64 of "y:scrape-secret", "b:scrape-secret", "a:scrape-secret", "y:scrape-secreT".
  for (const std::string_view good :
       {"Basic eTpzY3JhcGUtc2VjcmV0", "Basic YjpzY3JhcGUtc2VjcmV0", "Basic YTpzY3JhcGUtc2VjcmV0"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(credentials.verify(good));
    credentials.remember(good);
    EXPECT_EQ(credentials.known(good), Credentials::Verdict::allowed);
  }
  // The password differs from the right one in the case of its last letter. It is not remembered,
  // so known has no verdict on it: unknown, not a refusal.
  EXPECT_FALSE(credentials.verify("Basic eTpzY3JhcGUtc2VjcmVU"));
  EXPECT_EQ(credentials.known("Basic eTpzY3JhcGUtc2VjcmVU"), Credentials::Verdict::unknown);
}

}  // namespace
}  // namespace iphelper::stat::server
