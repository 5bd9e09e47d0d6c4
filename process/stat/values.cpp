/*
 * Turns the text of an option into ports, addresses, prefixes and scopes, checking each piece
 * strictly and answering with a message instead of throwing. A side goes through parseSide to
 * parseSideText, which splits off the port and hands the rest to parseAddress; that splits again
 * into address, scope and prefix for the smaller parsers. Digits go through parseDecimal at nearly
 * every level, so its rules on signs, blanks and range hold for ports, IPv4 bytes, prefix lengths
 * and scope numbers alike. Results go into the caller's AddressMatch as they are found, so it may
 * be partly filled when a message comes back.
 */
#include "process/stat/values.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace iphelper::stat {
namespace {

// At most three digits, so "0001" is refused although its value fits. Leading zeros within that
// are read as decimal: "010" is 10.
bool parseByte(std::string_view text, std::uint8_t& byte) {
  std::uint64_t value = 0;
  if (text.size() > 3 || !parseDecimal(text, 255, value)) return false;
  byte = static_cast<std::uint8_t>(value);
  return true;
}

// Dotted decimal, four parts of 0 to 255; with `shortened`, fewer parts as
// the start of the address ("127" is 127.0.0.0), as a prefix may be written.
bool parseIPv4(std::string_view text, std::array<std::uint8_t, 4>& bytes, bool shortened) {
  // Cleared first, because a shortened address returns early and leaves the parts not written at
  // zero.
  bytes = {};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto dot = text.find('.');
    const bool last = dot == std::string_view::npos;
    if (last && i != 3 && !shortened) return false;
    // An empty part fails here, since parseDecimal refuses empty text; that covers "10." and
    // "1..2" without a check of their own.
    if (!parseByte(text.substr(0, dot), bytes[i])) return false;
    if (last) return true;
    text = text.substr(dot + 1);
  }
  return false;  // a fifth part
}

// IPv6 text: eight groups of hexadecimal, "::" once for a run of zeros, and
// dotted decimal in place of the last two groups.
bool parseIPv6(std::string_view text, std::array<std::uint8_t, 16>& bytes) {
  std::array<std::uint16_t, 8> groups{};
  std::size_t count = 0, gap = 8;  // gap: where "::" stands, 8 for none
  // A leading "::" is taken here because the loop expects a group before each colon. For "::"
  // alone the loop does not run and all groups stay zero.
  if (text.starts_with("::")) {
    gap = 0;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    if (count == 8) return false;
    const auto end = text.find(':');
    const std::string_view part = text.substr(0, end);
    if (part.find('.') != std::string_view::npos) {
      std::array<std::uint8_t, 4> v4{};
      // Dotted decimal has to be the last part and fills two groups, so at most six may come
      // before it. It has to have all four parts: "::ffff:127.1" is refused.
      if (end != std::string_view::npos || count > 6 || !parseIPv4(part, v4, false)) return false;
      groups[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      text = {};
      break;
    }
    if (part.empty() || part.size() > 4 ||
        part.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
      return false;
    }
    std::uint16_t group = 0;
    // The result needs no check: one to four hexadecimal digits have been made sure of above, and
    // they fit 16 bits.
    std::from_chars(part.data(), part.data() + part.size(), group, 16);
    groups[count++] = group;
    if (end == std::string_view::npos) {
      text = {};
      break;
    }
    text.remove_prefix(end + 1);
    if (text.starts_with(":")) {
      if (gap != 8) return false;
      gap = count;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return false;  // a trailing single colon
    }
  }
  if (gap == 8 ? count != 8 : count > 7) return false;
  // The groups before the gap go to the front and those after it to the back, with zeros left
  // between. For "fe80::1" the gap is 1 and the count 2, so fe80 lands in full[0] and 1 in
  // full[7]. Without a gap the first copy takes all eight and the second none.
  std::array<std::uint16_t, 8> full{};
  std::copy(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(gap), full.begin());
  std::copy(groups.begin() + static_cast<std::ptrdiff_t>(std::min(gap, count)),
            groups.begin() + static_cast<std::ptrdiff_t>(count),
            full.end() - static_cast<std::ptrdiff_t>(count - std::min(gap, count)));
  for (std::size_t i = 0; i < 8; ++i) {
    // High byte first, the network's order, whatever the order of the machine.
    bytes[2 * i] = static_cast<std::uint8_t>(full[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(full[i]);
  }
  return true;
}

// A scope as the table writes it after '%': a number, or an interface's
// name with its bytes escaped as \xNN (and \\ for a backslash).
std::string parseScope(std::string_view text, const System& system, std::uint32_t& scopeId) {
  std::uint64_t number = 0;
  // The number is tried first, so an interface whose name is all digits cannot be given by name if
  // the digits fit 32 bits.
  if (parseDecimal(text, std::numeric_limits<std::uint32_t>::max(), number)) {
    scopeId = static_cast<std::uint32_t>(number);
    return {};
  }
  std::string name;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      name += '\\';
      ++i;
    } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      unsigned byte = 0;
      const auto [end, ec] = std::from_chars(text.data() + i + 2, text.data() + i + 4, byte, 16);
      // Both digits have to be hexadecimal: for "\x4g" from_chars stops after one, and the end
      // pointer shows it.
      if (ec != std::errc() || end != text.data() + i + 4) return "a bad escape in " + quoted(text);
      name += static_cast<char>(byte);
      i += 3;
    } else {
      name += text[i];
    }
  }
  if (name.empty()) return "no scope after '%'";
  if (!system.interfaceIndex)
    return "interfaces are known by number here: give the scope's number ('%7')";
  const std::optional<std::uint32_t> index = system.interfaceIndex(name);
  if (!index) return "no interface is named " + quoted(text);
  scopeId = *index;
  return {};
}

// Written to follow the quoted text directly. parseSide compares a problem with this text to
// choose how to join the two, so return it unchanged.
constexpr std::string_view notASide =
    "is not an address, a prefix or a port (ADDR[:PORT], [ADDR]:PORT, :PORT)";

// An address with its scope and prefix ("10.0.0.0/8", "fe80::1%eth0",
// "fe80::/10"); "*" or "" for any.
std::string parseAddress(std::string_view text, const System& system, AddressMatch& match) {
  // Any address: the match keeps what it held, with no address, prefix or scope set.
  if (text.empty() || text == "*") return {};
  const auto percent = text.find('%'), slash = text.find('/');
  // npos is the largest size_t, so min gives the nearer separator, or the whole text where there
  // is neither. The scope and the prefix may come in either order: "fe80::1%eth0/64" and
  // "fe80::1/64%eth0" give the same parts.
  std::string_view address = text.substr(0, std::min(percent, slash)), scope, prefix;
  if (percent != std::string_view::npos)
    scope =
        text.substr(percent + 1, slash > percent ? slash - percent - 1 : std::string_view::npos);
  if (slash != std::string_view::npos)
    prefix = text.substr(slash + 1, percent > slash ? percent - slash - 1 : std::string_view::npos);
  const bool prefixed = slash != std::string_view::npos;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;
  if (address.find(':') != std::string_view::npos) {
    if (!parseIPv6(address, bytes)) return std::string(notASide);
    size = 16;
  } else {
    std::array<std::uint8_t, 4> v4{};
    // An IPv4 address may be shortened only with a prefix: "127/8" is taken, "127" alone is not.
    if (!parseIPv4(address, v4, prefixed)) return std::string(notASide);
    std::copy(v4.begin(), v4.end(), bytes.begin());
    size = 4;
  }
  match.address = ipAddress(bytes.data(), size);
  match.prefixLength = static_cast<unsigned>(size * 8);
  if (prefixed) {
    std::uint64_t length = 0;
    if (!parseDecimal(prefix, match.prefixLength, length)) return std::string(notASide);
    match.prefixLength = static_cast<unsigned>(length);
  }
  if (percent != std::string_view::npos) {
    if (size != 16) return "an IPv4 address has no scope";
    std::uint32_t id = 0;
    if (std::string problem = parseScope(scope, system, id); !problem.empty()) return problem;
    match.scopeId = id;
  }
  return {};
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  out += text;
  out += '\'';
  return out;
}

bool parseDecimal(std::string_view text, std::uint64_t max, std::uint64_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::uint64_t parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // from_chars reports a number beyond 64 bits as an error, so it is refused instead of wrapping.
  // `value` is written only on success.
  if (ec != std::errc() || end != text.data() + text.size() || parsed > max) return false;
  value = parsed;
  return true;
}

std::string parsePort(std::string_view text, const System& system, std::uint16_t& port) {
  const std::string_view number = text.starts_with(':') ? text.substr(1) : text;
  std::uint64_t value = 0;
  if (parseDecimal(number, std::numeric_limits<std::uint16_t>::max(), value)) {
    port = static_cast<std::uint16_t>(value);
    return {};
  }
  std::string problem = quoted(text) + " is not a port number (0 to 65535)";
  // A service's name: letters, digits, '-', '_', '.', '+' and '/', not all digits.
  const bool named =
      !number.empty() && number.find_first_not_of("0123456789") != std::string_view::npos &&
      std::all_of(number.begin(), number.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.' || c == '+' || c == '/';
      });
  // All digits but out of range, as "70000", is refused here and not looked up as a service.
  if (!named || !system.servicePort) return problem;
  const std::optional<std::uint16_t> service = system.servicePort(number);
  if (!service) return problem + " nor a service's name";
  port = *service;
  return {};
}

namespace {

std::string parseSideText(std::string_view text, const System& system, AddressMatch& match) {
  std::string_view address = text, port;
  if (text.starts_with("[")) {
    const auto close = text.rfind(']');
    if (close == std::string_view::npos) return std::string(notASide);
    // A copy, not a view, since a prefix written after the brackets is joined to it:
    // "[fe80::]/10:22" becomes "fe80::/10" with ":22" left for the port.
    std::string inner(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    // A prefix after the brackets: "[fe80::]/10:22".
    if (rest.starts_with('/')) {
      const auto colon = rest.find(':');
      inner += rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
    }
    if (!rest.empty()) {
      if (!rest.starts_with(":")) return std::string(notASide);
      port = rest.substr(1);
      if (port.empty()) return std::string(notASide);
    }
    // parseAddress would take both of these as any address, so they are refused before it.
    if (inner.empty() || inner == "*") return std::string(notASide);
    if (!port.empty() && port != "*") {
      std::uint16_t number = 0;
      if (!parsePort(port, system, number).empty()) return std::string(notASide);
      match.port = number;
    }
    return parseAddress(inner, system, match);
  }
  // Exactly one colon divides address from port. With none there is no port, and with two or more
  // the whole text is an IPv6 address, so "::1" is not read as port 1.
  if (std::count(text.begin(), text.end(), ':') == 1) {
    const auto colon = text.find(':');
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return std::string(notASide);
  } else if (text.empty()) {
    return std::string(notASide);
  }
  if (!port.empty() && port != "*") {
    std::uint16_t number = 0;
    // Why the port failed is dropped for the general message, which parseSide then puts after the
    // whole side as it was typed.
    if (!parsePort(port, system, number).empty()) return std::string(notASide);
    match.port = number;
  }
  return parseAddress(address, system, match);
}

}  // namespace

std::string notAStateProblem(std::string_view text) {
  std::string folded;
  for (const char c : text) {
    // Separators and case are left out of the comparison, so "Bound-Inactive" and "bound_inactive"
    // both become "boundinactive".
    if (c == '_' || c == '-' || c == ' ') continue;
    folded += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (folded == "bound" || folded == "boundinactive") {
    return quoted(text) +
           " is a socket bound to a port, neither listening nor connected: the system's "
           "tables hold no such socket, so none can be listed";
  }
  std::string names;
  // Counts through the values from Closed to DeleteTcb, so the list of names depends on the states
  // between them having consecutive numbers.
  for (auto n = static_cast<std::uint32_t>(TcpState::Closed);
       n <= static_cast<std::uint32_t>(TcpState::DeleteTcb); ++n) {
    names += StateName(static_cast<TcpState>(n));
    names += ", ";
  }
  return quoted(text) + " is not a TCP state (" + names +
         "or a group: all, connected, synchronized, bucket, big)";
}

std::string parseSide(std::string_view text, const System& system, AddressMatch& match) {
  const std::string problem = parseSideText(text, system, match);
  if (problem.empty()) return {};
  return quoted(text) + (problem == notASide ? " " : ": ") + problem;
}

}  // namespace iphelper::stat
