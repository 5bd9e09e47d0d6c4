/*
 * Checks Basic credentials in two steps: known() compares a keyed digest of the whole
 * Authorization value with the one kept for its user, and an unknown verdict leaves the decision
 * to verify() and its bcrypt. Once remember() has stored the digest of a value that passed,
 * known() allows that value. The constructor sets the users; later only their digests change.
 */
#include "process/stat/server/credentials.h"

#include <utility>

#include "process/stat/server/http_request.h"

namespace iphelper::stat::server {
namespace {

// A bcrypt hash of a password that nobody has, for users that are not known.
constexpr std::string_view unknownUserHash =
    "$2b$10$Q4Vd4asaqEz9SpMl6iX56.2M/BNEs9i6gxnmdTKCbfw0V6iWpOX/a";

// The view points into `digest`; known() may pass a temporary, as that lives until the comparison
// has returned.
std::string_view digestText(const CredentialCrypto::Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  // No early exit: differing bits gather in `differ`, so 0x41 against 0x43 leaves 0x02 set to the
  // end.
  for (std::size_t i = 0; i < a.size(); ++i)
    differ = static_cast<unsigned char>(
        differ | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return differ == 0;
}

bool isBcryptHash(std::string_view hash) {
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$')
    return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9') return false;
  // The digits let 00 to 39 through, so 03 and 32 are refused only by the range below.
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  return hash.substr(7).find_first_not_of(
             "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") ==
         std::string_view::npos;
}

Credentials::Credentials(const Users& users, CredentialCrypto crypto) : crypto_(std::move(crypto)) {
  for (const auto& [name, hash] : users) users_.emplace(name, User{hash, std::nullopt});
}

Credentials::Verdict Credentials::known(std::string_view authorization) const {
  const std::optional<BasicCredentials> credentials = basicCredentials(authorization);
  if (!credentials) return Verdict::denied;
  const auto user = users_.find(credentials->user);
  // A missing user is unknown, not denied, just like one that has not passed yet.
  if (user == users_.end() || !user->second.passed) return Verdict::unknown;
  return constantTimeEqual(digestText(crypto_.digest(authorization)),
                           digestText(*user->second.passed))
             ? Verdict::allowed
             : Verdict::unknown;
}

bool Credentials::verify(std::string_view authorization) const {
  const std::optional<BasicCredentials> credentials = basicCredentials(authorization);
  if (!credentials) return false;
  const auto user = users_.find(credentials->user);
  const std::string hash = user == users_.end() ? std::string(unknownUserHash) : user->second.hash;
  // bcryptMatches stands first, since && would skip it for a missing user.
  return crypto_.bcryptMatches(credentials->password, hash) && user != users_.end();
}

void Credentials::remember(std::string_view authorization) {
  const std::optional<BasicCredentials> credentials = basicCredentials(authorization);
  if (!credentials) return;
  const auto user = users_.find(credentials->user);
  // Replaces the user's earlier digest, so a differently written value that passed before becomes
  // unknown again.
  if (user != users_.end()) user->second.passed = crypto_.digest(authorization);
}

}  // namespace iphelper::stat::server
