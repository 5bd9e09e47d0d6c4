/*
 * Reads one of the kernel's text socket tables and turns each line after the heading into a socket
 * record. The whole text is gathered first and parsed only once reading has ended without error,
 * since a line can be split between two reads. Parsing is all or nothing: one bad line or a
 * missing final newline drops what this text added, and readProcNet reports it as EPROTO.
 */
#include "platform/linux/kernel/procnet.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/linux/kernel/descriptor.h"
#include "platform/linux/kernel/number.h"

namespace iphelper::platform::kernel {
namespace {

// Splits off the next space-separated token of `line`.
std::string_view nextToken(std::string_view& line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  // The last token has no space after it: find gives npos, which is cut to the line's length.
  const auto end = std::min(line.find(' '), line.size());
  const auto token = line.substr(0, end);
  line.remove_prefix(end);
  return token;
}

// "0100007F:0016": the address as the kernel's 32-bit words in host order,
// printed in hexadecimal, then the port.
bool parseEndpoint(std::string_view text, bool ipv6, std::array<std::uint8_t, 16>& address,
                   std::uint16_t& port) {
  const std::size_t hexDigits = ipv6 ? 32 : 8;
  // Eight digits, a colon and four port digits make 13 characters; IPv6 makes 37. The exact size
  // also keeps the port within 16 bits.
  if (text.size() != hexDigits + 5 || text[hexDigits] != ':') return false;
  for (std::size_t word = 0; word < hexDigits / 8; ++word) {
    std::uint32_t value = 0;
    if (!parseNumber(text.substr(word * 8, 8), value, 16)) return false;
    // The lowest byte goes first: 0100007F becomes 7F 00 00 01, which is 127.0.0.1.
    for (int i = 0; i < 4; ++i) address[word * 4 + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return parseNumber(text.substr(hexDigits + 1), port, 16);
}

// Columns after the tenth are ignored, while a line with fewer than ten is refused.
bool parseLine(std::string_view line, bool ipv6, SocketRecord& record) {
  std::string_view fields[10];
  for (auto& field : fields) {
    field = nextToken(line);
    if (field.empty()) return false;
  }
  // sl, local, remote, st, tx:rx, tr:when, retrnsmt, uid, timeout, inode
  if (fields[0].back() != ':') return false;
  return parseEndpoint(fields[1], ipv6, record.local, record.localPort) &&
         parseEndpoint(fields[2], ipv6, record.remote, record.remotePort) &&
         fields[3].size() == 2 && parseNumber(fields[3], record.state, 16) &&
         parseNumber(fields[9], record.inode, 10);
}

}  // namespace

bool parseProcNet(std::string_view text, bool ipv6, SocketRecords& out) {
  // The first line is the column heading.
  const auto headingEnd = text.find('\n');
  if (headingEnd == std::string_view::npos) return false;
  text.remove_prefix(headingEnd + 1);
  // Records already in `out` are the caller's, so a failure shrinks back to this count, not to
  // empty.
  const std::size_t before = out.size();
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      out.resize(before);
      return false;  // the last line lacks its end: the text was cut
    }
    SocketRecord record;
    record.family = ipv6 ? AF_INET6 : AF_INET;
    if (!parseLine(text.substr(0, end), ipv6, record)) {
      out.resize(before);
      return false;
    }
    out.push_back(record);
    text.remove_prefix(end + 1);
  }
  return true;
}

ProcNetResult readProcNet(std::string_view name) {
  ProcNetResult result;
  // The calling thread's namespace: /proc/net is the process leader's.
  const std::string path = "/proc/thread-self/net/" + std::string(name);
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    result.error = errno;
    return result;
  }
  std::string text;
  char chunk[64 * 1024];
  for (int pieces = 0;; ++pieces) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result.error = errno;
    if (n <= 0) break;
    if (pieces > 0 || static_cast<std::size_t>(n) >= procNetMayBeFullBytes) result.resumed = true;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  // The name's last character picks the address width: tcp6 means 32 hex digits, tcp means 8.
  // After a failed read nothing is parsed, so the read's own errno is what the caller sees.
  if (result.error == 0 && !parseProcNet(text, name.ends_with('6'), result.sockets)) {
    result.error = EPROTO;
  }
  return result;
}

}  // namespace iphelper::platform::kernel
