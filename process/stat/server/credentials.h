#pragma once

// Internal to iphelper-stat's server, reachable by its tests: the check of
// basic_auth_users, bcrypt once for each password that passes and a keyed
// digest of the Authorization value after, so that a scrape does not pay
// bcrypt again.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <iphelper/error.h>

namespace iphelper::stat::server {

// The users and their bcrypt hashes ($2a$, $2b$, $2y$), by name.
using Users = std::map<std::string, std::string, std::less<>>;

// What the check asks of a cryptography library, passed in so that tests can
// count the calls.
struct CredentialCrypto {
  using Digest = std::array<std::uint8_t, 32>;
  // A digest keyed with a secret of the process's own (HMAC-SHA-256).
  std::function<Digest(std::string_view text)> digest;
  // True where bcrypt of `password` with the salt and cost of `hash` is `hash`.
  std::function<bool(std::string_view password, const std::string& hash)> bcryptMatches;
};

// The users of a web config and what has passed. known() and remember() are
// for one thread (the server's); verify() may run on another at the same
// time, as it reads only what the constructor set.
class Credentials {
 public:
  Credentials(const Users& users, CredentialCrypto crypto);

  enum class Verdict { allowed, denied, unknown };
  // Without bcrypt: allowed where `authorization` is the very value that
  // passed verify() last for its user (digests compared in constant time),
  // denied where it is no Basic credential at all, unknown otherwise.
  [[nodiscard]] Verdict known(std::string_view authorization) const;
  // bcrypt: true where the password is the user's. A user that is not known
  // costs a bcrypt as well, so that the time does not tell users apart.
  [[nodiscard]] bool verify(std::string_view authorization) const;
  // Keeps `authorization`, which verify() passed, as its user's.
  void remember(std::string_view authorization);

 private:
  struct User {
    std::string hash;
    std::optional<CredentialCrypto::Digest> passed;
  };
  std::map<std::string, User, std::less<>> users_;
  CredentialCrypto crypto_;
};

// True where `hash` has the form of a bcrypt hash: $2a$, $2b$ or $2y$, a
// two-digit cost from 4 to 31, and 53 characters of bcrypt's base64.
[[nodiscard]] bool isBcryptHash(std::string_view hash);

// Equal bytes, in a time that depends on the sizes alone.
[[nodiscard]] bool constantTimeEqual(std::string_view a, std::string_view b);

struct MadeCredentials {
  std::unique_ptr<Credentials> credentials;
  Error err;
};
// The check with this build's cryptography (OpenSSL's HMAC, libcrypt's
// bcrypt, loaded here), or an error where the build or the system has none.
[[nodiscard]] MadeCredentials makeCredentials(const Users& users);

}  // namespace iphelper::stat::server
