#pragma once

#include <charconv>
#include <string_view>
#include <system_error>

namespace iphelper::platform::kernel {

// Reads all of `text` as a number in `base`; false for an empty text, a sign,
// any other character, or a value that does not fit.
template <class Number>
[[nodiscard]] bool parseNumber(std::string_view text, Number& value, int base = 10) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace iphelper::platform::kernel
