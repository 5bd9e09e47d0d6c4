// The system-library loader on Linux. Linux has no iphlpapi.dll: the loader
// serves the project's own library under that name, and any other name fails
// as a missing module does on Windows.

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/linux/iphlpapi.h"
#include "platform/syslib.h"

namespace iphelper::platform {
namespace {

constexpr std::uint32_t errorModNotFound = 126;
constexpr std::uint32_t errorProcNotFound = 127;

thread_local std::uint32_t threadLastError = 0;

// Library names are case-insensitive, as on Windows.
bool sameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

class LinuxLoader final : public LibraryLoader {
 public:
  Loaded load(std::string_view name) const override {
    if (!sameName(name, "iphlpapi.dll")) return {nullptr, loadError(errorModNotFound)};
    // The handle is only a token: the exports are found by name below.
    return {const_cast<kernel::Export*>(kernel::iphlpapiExports().data()), {}};
  }
  Found find(void*, std::string_view name) const override {
    for (const auto& [exportName, entry] : kernel::iphlpapiExports()) {
      if (exportName == name) return {entry, 0};
    }
    return {nullptr, errorProcNotFound};
  }
};

}  // namespace

const LibraryLoader& systemLoader() {
  static const LinuxLoader loader;
  return loader;
}

void setLastError(std::uint32_t code) { threadLastError = code; }

std::uint32_t lastError() { return threadLastError; }

std::string systemErrorText(std::uint32_t code) {
  // The Windows English texts of the codes that this platform produces.
  switch (code) {
    case 0: return "The operation completed successfully.";
    case 5: return "Access is denied.";
    case 8: return "Not enough memory resources are available to process this command.";
    case 31: return "A device attached to the system is not functioning.";
    case 50: return "The request is not supported.";
    case 87: return "The parameter is incorrect.";
    case 122: return "The data area passed to a system call is too small.";
    case 126: return "The specified module could not be found.";
    case 127: return "The specified procedure could not be found.";
    default: return "winapi error #" + std::to_string(code);
  }
}

}  // namespace iphelper::platform
