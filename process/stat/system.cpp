#include <charconv>
#include <string>

#include "process/stat/system.h"

namespace iphelper::stat {

std::string userNameIn(std::string_view passwd, std::uint32_t uid) {
  while (!passwd.empty()) {
    const auto end = passwd.find('\n');
    std::string_view line = passwd.substr(0, end);
    passwd = end == std::string_view::npos ? std::string_view() : passwd.substr(end + 1);
    const auto first = line.find(':');
    if (first == std::string_view::npos || first == 0) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const auto third = line.find(':', second + 1);
    const std::string_view number = line.substr(second + 1, third - second - 1);
    std::uint32_t value = 0;
    const auto [at, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (number.empty() || ec != std::errc() || at != number.data() + number.size() || value != uid)
      continue;
    return std::string(line.substr(0, first));
  }
  return numberText(uid);
}

}  // namespace iphelper::stat
