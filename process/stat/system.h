#pragma once

// What iphelper-stat asks of the system besides the module: owners (through
// the module), users and interface names. One source file per operating
// system; the pure reading of the user database is here for the tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/stat/stat.h"

namespace iphelper::stat {

// The system's answers: OwnerOf and OwnersOf, and the local look-ups of users and
// interface names, none of which goes over the network.
[[nodiscard]] System nativeSystem();

// The name of user `uid` in the text of a passwd file (name:x:uid:...); the
// number where no line names it.
[[nodiscard]] std::string userNameIn(std::string_view passwd, std::uint32_t uid);

// The texts that the processes of `user` (a name or a number) show as their
// user, by the passwd file's text: its number and the name that userNameIn
// gives it, the name as given too; none for a name that no line has.
[[nodiscard]] std::vector<std::string> userTextsIn(std::string_view passwd, std::string_view user);

// The port of service `name` (or of an alias) in the text of a services file
// ("ssh 22/tcp # comment"); the first line that names it.
[[nodiscard]] std::optional<std::uint16_t> servicePortIn(std::string_view services,
                                                         std::string_view name);

// A command line as ps -o args shows it, from the NUL-separated words of
// /proc/PID/cmdline: the words joined by blanks; "[name]" where there are
// none (a kernel thread).
[[nodiscard]] std::string commandLineOf(std::string_view words, std::string_view name);

}  // namespace iphelper::stat
