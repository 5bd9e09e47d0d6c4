#pragma once

// Internal to iphelper-stat, reachable by its tests: the keys of the
// terminal view, and the reading of them from a terminal's bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace iphelper::stat {

// One key pressed: a character (its UTF-8 in `text`) or a key that has a name.
struct Key {
  enum class Name : std::uint8_t {
    character,
    up,
    down,
    left,
    right,
    pageUp,
    pageDown,
    home,
    end,
    enter,
    escape,
    backspace
  };
  Name name = Name::character;
  std::string text;  // for character

  friend bool operator==(const Key&, const Key&) = default;
};

// A terminal's bytes as keys: printable characters whole (UTF-8), the
// escape sequences of xterm, VT220 and rxvt for the arrows, PgUp, PgDn,
// Home and End, Enter (CR or LF), Backspace (DEL or BS). Other controls and
// unknown sequences are dropped. A sequence cut off at the end of a read is
// held until the next; `flush` gives what is held, an escape alone as the
// Escape key.
class KeyReader {
 public:
  // The keys that `bytes` complete, appended to `keys`.
  void add(std::string_view bytes, std::vector<Key>& keys);
  // True while the start of a sequence is held.
  [[nodiscard]] bool holding() const noexcept { return !held_.empty(); }
  // What is held, as keys: a lone escape is the Escape key.
  void flush(std::vector<Key>& keys);

 private:
  std::string held_;
};

}  // namespace iphelper::stat
