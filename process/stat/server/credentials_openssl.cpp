// The check's cryptography on Linux: OpenSSL's HMAC-SHA-256 with a random key
// of the process's own, and bcrypt through libcrypt.

#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <string>
#include <vector>

#include "process/stat/server/credentials.h"

namespace iphelper::stat::server {

MadeCredentials makeCredentials(const Users& users) {
  auto key = std::make_shared<std::array<unsigned char, 32>>();
  if (RAND_bytes(key->data(), static_cast<int>(key->size())) != 1)
    return {nullptr,
            Error("cannot make a key for the passwords kept: OpenSSL has no random bytes")};
  CredentialCrypto crypto;
  crypto.digest = [key](std::string_view text) {
    CredentialCrypto::Digest digest{};
    unsigned int size = 0;
    HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data(), &size);
    return digest;
  };
  crypto.bcryptMatches = [](std::string_view password, const std::string& hash) {
    // crypt_rn takes a C string: a password with a NUL in it is none.
    if (password.find('\0') != std::string_view::npos) return false;
    std::vector<char> data(sizeof(crypt_data));
    const std::string phrase(password);
    const char* const made =
        crypt_rn(phrase.c_str(), hash.c_str(), data.data(), static_cast<int>(data.size()));
    return made != nullptr && constantTimeEqual(made, hash);
  };
  return {std::make_unique<Credentials>(users, std::move(crypto)), {}};
}

}  // namespace iphelper::stat::server
