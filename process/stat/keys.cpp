#include "process/stat/keys.h"

#include "process/stat/text.h"

namespace iphelper::stat {
namespace {

constexpr char escape = '\x1b';

Key named(Key::Name name) { return {name, {}}; }

// The key of a CSI sequence's parameter and final byte ("5~", "A").
bool csiKey(std::string_view parameter, char final, Key& key) {
  switch (final) {
    case 'A': key = named(Key::Name::up); return true;
    case 'B': key = named(Key::Name::down); return true;
    case 'C': key = named(Key::Name::right); return true;
    case 'D': key = named(Key::Name::left); return true;
    case 'H': key = named(Key::Name::home); return true;
    case 'F': key = named(Key::Name::end); return true;
    case '~': break;
    default: return false;
  }
  // Modifiers follow a semicolon ("5;2~"): the key is the same.
  const std::string_view number = parameter.substr(0, parameter.find(';'));
  if (number == "1" || number == "7") {
    key = named(Key::Name::home);
  } else if (number == "4" || number == "8") {
    key = named(Key::Name::end);
  } else if (number == "5") {
    key = named(Key::Name::pageUp);
  } else if (number == "6") {
    key = named(Key::Name::pageDown);
  } else {
    return false;
  }
  return true;
}

// How many bytes of `bytes` the key at its start takes, 0 where they end
// before it does; `key` set where the bytes are a key, left alone where
// they are dropped (`known` false).
std::size_t readKey(std::string_view bytes, Key& key, bool& known) {
  known = false;
  const char c = bytes.front();
  if (c == escape) {
    if (bytes.size() < 2) return 0;
    if (bytes[1] == 'O') {  // SS3: the application cursor keys
      if (bytes.size() < 3) return 0;
      known = csiKey({}, bytes[2], key);
      return 3;
    }
    if (bytes[1] != '[') {  // Escape, then another key (Alt+key)
      key = named(Key::Name::escape);
      known = true;
      return 1;
    }
    for (std::size_t i = 2; i < bytes.size(); ++i) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      if (b >= 0x40 && b <= 0x7e) {
        known = csiKey(bytes.substr(2, i - 2), bytes[i], key);
        return i + 1;
      }
      if (b < 0x20 || b > 0x3f) return i;  // not a sequence: dropped up to here
    }
    return 0;
  }
  if (c == '\r' || c == '\n') {
    key = named(Key::Name::enter);
    known = true;
    return 1;
  }
  if (c == '\x7f' || c == '\b') {
    key = named(Key::Name::backspace);
    known = true;
    return 1;
  }
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20) return 1;
  const std::size_t length = utf8Length(bytes);
  if (length == 0) {
    // A lead byte whose sequence the read cut off waits for the rest.
    const bool lead = byte >= 0xc2 && byte <= 0xf4;
    std::size_t needed = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : 2;
    if (lead && bytes.size() < needed) {
      bool continuing = true;
      for (std::size_t i = 1; i < bytes.size(); ++i)
        continuing = continuing && (static_cast<unsigned char>(bytes[i]) & 0xc0) == 0x80;
      if (continuing) return 0;
    }
    return 1;
  }
  key = {Key::Name::character, std::string(bytes.substr(0, length))};
  known = true;
  return length;
}

}  // namespace

void KeyReader::add(std::string_view bytes, std::vector<Key>& keys) {
  held_.append(bytes);
  std::string_view rest = held_;
  while (!rest.empty()) {
    Key key;
    bool known = false;
    const std::size_t taken = readKey(rest, key, known);
    if (taken == 0) break;
    if (known) keys.push_back(std::move(key));
    rest.remove_prefix(taken);
  }
  held_.erase(0, held_.size() - rest.size());
}

void KeyReader::flush(std::vector<Key>& keys) {
  if (held_.empty()) return;
  if (held_.front() == escape) keys.push_back(named(Key::Name::escape));
  // The rest of a sequence cut short means nothing alone.
  held_.clear();
}

}  // namespace iphelper::stat
