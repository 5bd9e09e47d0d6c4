#pragma once

// The texts of entries, in order, for comparing tables with expected lines.

#include <string>
#include <vector>

#include <iphelper/iphelper.h>

namespace iphelper::testing {

// The shape of an entry's text, for a regular expression: pid, local address
// and port, remote address (or <nil>) and port.
inline constexpr const char* entryPattern = R"(PID=\d+ [0-9a-f.:]+:\d+ <> ([0-9a-f.:]+|<nil>):\d+)";

inline std::vector<std::string> texts(const std::vector<connectionEntry>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.String());
  return out;
}

// Connections first, then listeners.
inline std::vector<std::string> texts(const Tables& tables) {
  auto out = texts(tables.connections);
  const auto listeners = texts(tables.listeners);
  out.insert(out.end(), listeners.begin(), listeners.end());
  return out;
}

}  // namespace iphelper::testing
