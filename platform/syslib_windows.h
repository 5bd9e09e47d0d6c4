#pragma once

// Internal to the Windows loader, reachable by its tests: the system error
// text over a message look-up that a test can replace.

#include <cstdint>
#include <string>

namespace iphelper::platform::internal {

// Writes the message of `code` in `language` (0: the system's default) into
// `out`, at most `size` UTF-16 units, and returns its length; 0 when the
// system has none.
using MessageLookup = std::uint32_t (*)(std::uint32_t code, std::uint32_t language, wchar_t* out,
                                        std::uint32_t size);

// The message of `code` asked first in US English and then in the default
// language, without its trailing line end, in UTF-8; "winapi error #N" when
// neither look-up has it.
[[nodiscard]] std::string systemErrorText(std::uint32_t code, MessageLookup lookup);

}  // namespace iphelper::platform::internal
