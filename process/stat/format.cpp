#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process/stat/stat.h"

namespace iphelper::stat {
namespace {

std::string_view protocolName(const Endpoint& e) {
  if (e.protocol == TCP) return e.ipVersion == IPv6 ? "tcp6" : "tcp";
  return e.ipVersion == IPv6 ? "udp6" : "udp";
}

void appendDecimal(std::string& out, std::uint64_t value) {
  std::array<char, 20> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), end);
}

void appendDecimal(std::string& out, std::int64_t value) {
  if (value < 0) {
    out += '-';
    appendDecimal(out, static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(value));
  } else {
    appendDecimal(out, static_cast<std::uint64_t>(value));
  }
}

bool isV4Mapped(const ipAddress& ip) {
  constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.size() == 16 && std::equal(prefix, prefix + 12, ip.data());
}

// address:port as ss writes it: an IPv6 address in brackets, an IPv4-mapped one
// as ::ffff: and dotted decimal, a scope id after "%".
std::string endpointText(const ipAddress& ip, std::uint32_t scopeId, std::uint16_t port) {
  std::string text;
  if (ip.size() == 16) {
    text += '[';
    if (isV4Mapped(ip)) text += "::ffff:";
    text += ip.String();
    if (scopeId != 0) {
      text += '%';
      appendDecimal(text, std::uint64_t{scopeId});
    }
    text += ']';
  } else {
    text += ip.String();
  }
  text += ':';
  appendDecimal(text, std::uint64_t{port});
  return text;
}

// A name for a terminal: control characters as \xNN, so that a row stays one line.
void appendName(std::string& out, std::string_view name) {
  constexpr char hex[] = "0123456789abcdef";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    } else {
      out += c;
    }
  }
}

void appendPadded(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  out.append(width - text.size(), ' ');
}

std::size_t decimalWidth(std::int64_t value) {
  std::string text;
  appendDecimal(text, value);
  return text.size();
}

constexpr std::string_view gap = "  ";
constexpr std::size_t blockSize = std::size_t{64} << 10;

}  // namespace

bool writeTable(std::span<const Endpoint> endpoints, const BlockSink& sink) {
  // The widths first; the address texts are made again row by row below, so
  // that the rows need not be kept.
  std::size_t protoWidth = 5, localWidth = 13, peerWidth = 12, stateWidth = 5, pidWidth = 3;
  for (const auto& e : endpoints) {
    protoWidth = std::max(protoWidth, protocolName(e).size());
    localWidth = std::max(localWidth, endpointText(e.localIP, e.localScopeId, e.localPort).size());
    if (e.hasPeer()) {
      peerWidth =
          std::max(peerWidth, endpointText(e.remoteIP, e.remoteScopeId, e.remotePort).size());
    }
    stateWidth = std::max(stateWidth, StateName(e.state).size());
    pidWidth = std::max(pidWidth, decimalWidth(e.pid));
  }

  std::string out;
  out.reserve(blockSize + 1024);
  const auto line = [&](std::string_view proto, std::string_view local, std::string_view peer,
                        std::string_view state, std::string_view pid) {
    appendPadded(out, proto, protoWidth);
    out += gap;
    appendPadded(out, local, localWidth);
    out += gap;
    appendPadded(out, peer, peerWidth);
    out += gap;
    appendPadded(out, state, stateWidth);
    out += gap;
    out.append(pidWidth - pid.size(), ' ');
    out += pid;
  };
  line("Proto", "Local Address", "Peer Address", "State", "PID");
  out += gap;
  out += "Process\n";
  std::string pid;
  for (const auto& e : endpoints) {
    pid.clear();
    appendDecimal(pid, e.pid);
    line(protocolName(e), endpointText(e.localIP, e.localScopeId, e.localPort),
         e.hasPeer() ? endpointText(e.remoteIP, e.remoteScopeId, e.remotePort) : "*:*",
         StateName(e.state), pid);
    if (e.process && !e.process->empty()) {
      out += gap;
      appendName(out, *e.process);
    }
    out += '\n';
    if (out.size() >= blockSize) {
      if (!sink(out)) return false;
      out.clear();
    }
  }
  return sink(out);
}

std::string localText(const Endpoint& e) {
  return endpointText(e.localIP, e.localScopeId, e.localPort);
}

std::string peerText(const Endpoint& e) {
  return e.hasPeer() ? endpointText(e.remoteIP, e.remoteScopeId, e.remotePort) : "*:*";
}

std::string_view protocolText(const Endpoint& e) { return protocolName(e); }

std::string jsonObject(const Endpoint& e) {
  const bool peer = e.hasPeer();
  const std::string_view state = StateName(e.state);
  nlohmann::ordered_json object;
  object["protocol"] = e.protocol == TCP ? "tcp" : "udp";
  object["family"] = e.ipVersion == IPv6 ? 6 : 4;
  object["local_address"] = e.localIP.String();
  object["local_port"] = e.localPort;
  object["remote_address"] = peer ? nlohmann::ordered_json(e.remoteIP.String()) : nullptr;
  object["remote_port"] = peer ? nlohmann::ordered_json(e.remotePort) : nullptr;
  object["state"] = e.protocol == TCP && !state.empty() ? nlohmann::ordered_json(state) : nullptr;
  object["pid"] = e.pid;
  object["process"] = e.process ? nlohmann::ordered_json(*e.process) : nullptr;
  // Bytes that are not UTF-8 become U+FFFD; control characters are escaped.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool writeJson(std::span<const Endpoint> endpoints, const BlockSink& sink) {
  if (endpoints.empty()) return sink("[]\n");
  std::string out = "[\n";
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    if (i != 0) out += ",\n";
    out += jsonObject(endpoints[i]);
    if (out.size() >= blockSize) {
      if (!sink(out)) return false;
      out.clear();
    }
  }
  out += "\n]\n";
  return sink(out);
}

namespace {

std::string whole(std::span<const Endpoint> endpoints,
                  bool (*write)(std::span<const Endpoint>, const BlockSink&)) {
  std::string text;
  write(endpoints, [&text](std::string_view block) {
    text += block;
    return true;
  });
  return text;
}

}  // namespace

std::string tableText(std::span<const Endpoint> endpoints) { return whole(endpoints, writeTable); }
std::string jsonText(std::span<const Endpoint> endpoints) { return whole(endpoints, writeJson); }

}  // namespace iphelper::stat
