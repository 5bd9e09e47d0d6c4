/*
 * Puts text on Windows' standard output and error: the two descriptors go into binary mode, and
 * StandardStream writes through the system handle, telling a reader that has gone from a real
 * failure.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "process/stat/output.h"

namespace iphelper::stat {
namespace {

// The system's message for `code`, without its trailing line break; the
// number where the system has none.
std::string errorText(DWORD code) {
  char* buffer = nullptr;
  // Without FORMAT_MESSAGE_IGNORE_INSERTS a message that holds %1 would call for arguments, and
  // none are passed.
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = length > 0 ? std::string(buffer, length) : std::string();
  LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text.empty() ? "Windows error " + std::to_string(code) : text;
}

}  // namespace

void prepareStandardStreams() {
  // Text mode would have the C runtime turn a line feed into a carriage return and a line feed.
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
}

StandardStream::StandardStream(int fd) : fd_(fd), open_(_get_osfhandle(fd) >= 0) {}

WriteResult StandardStream::write(std::string_view text) const {
  const intptr_t handle = _get_osfhandle(fd_);
  if (!open_ || handle < 0) return {Written::failed, errorText(ERROR_INVALID_HANDLE)};
  // At most 1 MiB per call, so that the size fits a DWORD whatever the text's length.
  constexpr std::size_t chunk = std::size_t{1} << 20;
  while (!text.empty()) {
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min(text.size(), chunk));
    if (!WriteFile(reinterpret_cast<HANDLE>(handle), text.data(), size, &written, nullptr)) {
      const DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) return {Written::readerGone, {}};
      return {Written::failed, errorText(code)};
    }
    if (written == 0) return {Written::failed, "the output took no bytes"};
    // A write may take fewer bytes than asked; the next round goes on from there.
    text.remove_prefix(written);
  }
  return {};
}

}  // namespace iphelper::stat
