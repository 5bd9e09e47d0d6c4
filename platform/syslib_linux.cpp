// The system-library loader on Linux. Linux has no iphlpapi.dll: the loader
// serves the project's own library under that name, and any other name fails
// as a missing module does on Windows.

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/iphlpapi_abi.h"
#include "platform/linux/library/iphlpapi.h"
#include "platform/syslib.h"

namespace iphelper::platform {
namespace {

// The Windows last-error value, which is per thread by contract: a call's
// code is read on the thread that made it, whatever other threads call.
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
    if (!sameName(name, "iphlpapi.dll")) return {nullptr, loadError(abi::errorModNotFound)};
    // The handle is only a token: the exports are found by name below.
    return {const_cast<library::Export*>(library::iphlpapiExports().data()), {}};
  }
  Found find(void*, std::string_view name) const override {
    for (const auto& [exportName, entry, entry11] : library::iphlpapiExports()) {
      if (exportName != name) continue;
      // As GetProcAddress: an address, called with the words it takes.
      if (entry != nullptr) return {entry, 0};
      return {reinterpret_cast<EntryPoint>(reinterpret_cast<void (*)()>(entry11)), 0};
    }
    return {nullptr, abi::errorProcNotFound};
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
    case abi::errorSuccess: return "The operation completed successfully.";
    case abi::errorFileNotFound: return "The system cannot find the file specified.";
    case abi::errorAccessDenied: return "Access is denied.";
    case abi::errorNotEnoughMemory:
      return "Not enough memory resources are available to process this command.";
    case abi::errorGenFailure: return "A device attached to the system is not functioning.";
    case abi::errorNotSupported: return "The request is not supported.";
    case abi::errorInvalidParameter: return "The parameter is incorrect.";
    case abi::errorInsufficientBuffer: return "The data area passed to a system call is too small.";
    case abi::errorModNotFound: return "The specified module could not be found.";
    case abi::errorProcNotFound: return "The specified procedure could not be found.";
    case abi::errorNotFound: return "Element not found.";
    case abi::errorInvalidUserBuffer:
      return "The supplied user buffer is not valid for the requested operation.";
    case abi::wsaTooManyOpenFiles: return "Too many open files.";
    default: return "winapi error #" + std::to_string(code);
  }
}

}  // namespace iphelper::platform
