// The system-library loader on Windows: kernel32's loader, restricted to the
// system directory, and the system's message table.

#include <windows.h>

#include <string>

#include "platform/syslib.h"
#include "platform/syslib_windows.h"

namespace iphelper::platform {
namespace {

// Widens each char by itself, which is right for ASCII only.
std::wstring widen(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

// Whether the loader can restrict its search to System32 by a flag: systems
// that have AddDllDirectory can. Tested once per process.
bool canSearchSystem32() {
  static const bool can = [] {
    // Takes no reference on the module, so there is nothing to free.
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    return kernel32 != nullptr && GetProcAddress(kernel32, "AddDllDirectory") != nullptr;
  }();
  return can;
}

class WindowsLoader final : public LibraryLoader {
 public:
  Loaded load(std::string_view name) const override {
    HMODULE module = nullptr;
    if (canSearchSystem32()) {
      module = LoadLibraryExW(widen(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    } else {
      // With no buffer the call returns the size including the terminating null: 11 for
      // C:\Windows.
      const DWORD length = GetEnvironmentVariableW(L"WINDIR", nullptr, 0);
      std::wstring windir(length, L'\0');
      if (length == 0 || GetEnvironmentVariableW(L"WINDIR", windir.data(), length) == 0) {
        return {nullptr, Error("%WINDIR% not defined")};
      }
      // Cuts the terminating null, which would otherwise end the joined path right after the
      // directory.
      windir.resize(windir.find(L'\0'));
      // An empty prefix would make the path \System32\NAME, on the root of the current drive.
      if (windir.empty()) return {nullptr, Error("%WINDIR% not defined")};
      module = LoadLibraryExW((windir + L"\\System32\\" + widen(name)).c_str(), nullptr, 0);
    }
    if (module == nullptr) return {nullptr, loadError(GetLastError())};
    return {module, {}};
  }

  Found find(void* handle, std::string_view name) const override {
    // GetProcAddress needs a terminated string, which a string_view does not promise.
    const std::string procName(name);
    FARPROC entry = GetProcAddress(static_cast<HMODULE>(handle), procName.c_str());
    if (entry == nullptr) return {nullptr, GetLastError()};
    return {reinterpret_cast<EntryPoint>(reinterpret_cast<void*>(entry)), 0};
  }
};

}  // namespace

const LibraryLoader& systemLoader() {
  // Built on first use, so a library record made during another file's static initialisation still
  // gets a finished loader.
  static const WindowsLoader loader;
  return loader;
}

void setLastError(std::uint32_t code) { SetLastError(code); }

std::uint32_t lastError() { return GetLastError(); }

// Asks `lookup` for the US English text, then for the default language, and falls back to the bare
// number when both return 0. Line ends are trimmed before the conversion to UTF-8: "Access is
// denied." with its CR and LF goes from 19 characters to 17.
std::string internal::systemErrorText(std::uint32_t code, MessageLookup lookup) {
  constexpr std::uint32_t usEnglish = 0x409, defaultLanguage = 0, capacity = 300;
  wchar_t message[capacity];
  std::uint32_t length = lookup(code, usEnglish, message, capacity);
  if (length == 0) length = lookup(code, defaultLanguage, message, capacity);
  if (length == 0) return "winapi error #" + std::to_string(code);
  while (length > 0 && (message[length - 1] == L'\r' || message[length - 1] == L'\n')) --length;
  // A message of line ends alone gives empty text; the conversion below fails on a length of 0.
  if (length == 0) return {};
  // The first pass only measures, since one UTF-16 unit can take up to three bytes in UTF-8.
  const int size = WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), nullptr, 0,
                                       nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), text.data(), size, nullptr,
                      nullptr);
  return text;
}

std::string systemErrorText(std::uint32_t code) {
  return internal::systemErrorText(
      code, [](std::uint32_t c, std::uint32_t language, wchar_t* out, std::uint32_t size) {
        // Without IGNORE_INSERTS, a message with placeholders such as %1 would look for arguments,
        // and none are passed.
        constexpr DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
        return static_cast<std::uint32_t>(
            FormatMessageW(flags, nullptr, c, language, out, size, nullptr));
      });
}

}  // namespace iphelper::platform
