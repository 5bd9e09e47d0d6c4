#pragma once

// What iphelper-stat asks of the system besides the module: owners (through
// the module), users and interface names. One source file per operating
// system; the pure reading of the user database is here for the tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "process/stat/stat.h"

namespace iphelper::stat {

// The system's answers: OwnerOf and OwnersOf, and the local look-ups of users and
// interface names, none of which goes over the network.
[[nodiscard]] System nativeSystem();

// The name of user `uid` in the text of a passwd file (name:x:uid:...); the
// number where no line names it.
[[nodiscard]] std::string userNameIn(std::string_view passwd, std::uint32_t uid);

}  // namespace iphelper::stat
