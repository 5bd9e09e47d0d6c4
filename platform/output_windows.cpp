/*
 * Writes the standard streams with WriteFile on the handle behind the C descriptor, so the
 * descriptor's text or binary mode has no effect on write() and matters only to output that goes
 * through the C runtime.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/output.h"
#include "platform/syslib.h"

namespace iphelper::platform {

void prepareStandardStreams() {
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
}

// _get_osfhandle gives negative values for a bad descriptor and for one with no stream attached;
// both count as closed.
StandardStream::StandardStream(int fd) : fd_(fd), open_(_get_osfhandle(fd) >= 0) {}

WriteResult StandardStream::write(std::string_view text) const {
  const intptr_t handle = _get_osfhandle(fd_);
  if (!open_ || handle < 0) return {Written::failed, systemErrorText(ERROR_INVALID_HANDLE)};
  constexpr std::size_t chunk = std::size_t{1} << 20;
  while (!text.empty()) {
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min(text.size(), chunk));
    if (!WriteFile(reinterpret_cast<HANDLE>(handle), text.data(), size, &written, nullptr)) {
      const DWORD code = GetLastError();
      // A pipe whose reader has gone can fail with either code.
      if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) return {Written::readerGone, {}};
      return {Written::failed, systemErrorText(code)};
    }
    if (written == 0) return {Written::failed, "the output took no bytes"};
    text.remove_prefix(written);
  }
  return {};
}

}  // namespace iphelper::platform
