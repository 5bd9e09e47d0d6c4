/*
 * Turns the text of passwd and services files, and the NUL-separated words of a process, into what
 * the command matches and shows. The functions read no file themselves: callers pass the whole
 * text, which is scanned line by line up to the first usable match. A user given by name or number
 * is first reduced to a uid, then mapped back through userNameIn, so that filter texts agree with
 * the names that it gives.
 */
#include <algorithm>
#include <charconv>
#include <string>

#include "process/stat/system.h"

namespace iphelper::stat {

namespace {

// Each line of `text` in turn, without its line feed, until `f` is true.
template <class F>
void forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (f(text.substr(0, end))) return;
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
}

// True only where the whole text is a number that fits 32 bits: "12a", "" and "4294967296" fail.
// `uid` may be overwritten even on failure ("12a" leaves 12), so use it only after true.
bool parseUid(std::string_view text, std::uint32_t& uid) {
  const auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  return !text.empty() && ec == std::errc() && at == text.data() + text.size();
}

}  // namespace

std::vector<std::string> userTextsIn(std::string_view passwd, std::string_view user) {
  std::uint32_t uid = 0;
  // Digits too large for a uid are not refused here but sought as a name.
  const bool number =
      user.find_first_not_of("0123456789") == std::string_view::npos && parseUid(user, uid);
  if (!number) {
    bool found = false;
    forEachLine(passwd, [&](std::string_view line) {
      const auto first = line.find(':');
      if (first == std::string_view::npos || line.substr(0, first) != user) return false;
      const auto second = line.find(':', first + 1);
      if (second == std::string_view::npos) return false;
      const auto third = line.find(':', second + 1);
      // Without a third colon the count wraps to a huge value, which substr cuts to the rest of
      // the line. A bad uid lets the search go on to later lines.
      found = parseUid(line.substr(second + 1, third - second - 1), uid);
      return found;
    });
    if (!found) return {};
  }
  // Owners show the first name of their uid, or the number where none.
  std::vector<std::string> texts{numberText(uid)};
  // With root listed before toor, both of uid 0, "toor" gives "0" and "root". A uid without a name
  // comes back as its number, which is not added twice.
  if (std::string named = userNameIn(passwd, uid); named != texts.front())
    texts.push_back(std::move(named));
  return texts;
}

std::optional<std::uint16_t> servicePortIn(std::string_view services, std::string_view name) {
  std::optional<std::uint16_t> port;
  forEachLine(services, [&](std::string_view line) {
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < line.size();) {
      const auto start = line.find_first_not_of(" \t\r", at);
      if (start == std::string_view::npos) break;
      const auto end = std::min(line.find_first_of(" \t\r", start), line.size());
      words.push_back(line.substr(start, end - start));
      at = end;
    }
    // The name may be the first word or an alias from the third on, but not the port word: "http
    // 80/tcp www" answers to http and www, not to "80/tcp".
    if (words.size() < 2 || std::find(words.begin(), words.end(), name) == words.end() ||
        words[1] == name) {
      return false;
    }
    const std::string_view number = words[1].substr(0, words[1].find('/'));
    std::uint16_t value = 0;
    const auto [at, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A port beyond 65535 fails here too, and a later line may still match.
    if (number.empty() || ec != std::errc() || at != number.data() + number.size()) return false;
    port = value;
    return true;
  });
  return port;
}

std::string commandLineOf(std::string_view words, std::string_view name) {
  while (!words.empty() && words.back() == '\0') words.remove_suffix(1);
  // No words, or only NULs, leave just the name to show: "[name]". Otherwise "ls\0-l\0" becomes
  // "ls -l".
  if (words.empty()) {
    std::string bracketed(1, '[');
    bracketed += name;
    return bracketed += ']';
  }
  std::string line(words);
  std::replace(line.begin(), line.end(), '\0', ' ');
  return line;
}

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
    // The first line with this uid wins; malformed lines are passed over.
    if (number.empty() || ec != std::errc() || at != number.data() + number.size() || value != uid)
      continue;
    return std::string(line.substr(0, first));
  }
  return numberText(uid);
}

}  // namespace iphelper::stat
