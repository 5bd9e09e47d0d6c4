// A build without OpenSSL and libcrypt (Windows): no basic_auth_users.

#include "process/stat/server/credentials.h"

namespace iphelper::stat::server {

MadeCredentials makeCredentials(const Users&) {
  return {nullptr, Error("basic_auth_users is not in this build of iphelper-stat: it has no bcrypt "
                         "(libcrypt) and no OpenSSL")};
}

}  // namespace iphelper::stat::server
