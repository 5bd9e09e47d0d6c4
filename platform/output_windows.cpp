#include <fcntl.h>
#include <io.h>

#include <climits>

#include "platform/output.h"

namespace iphelper::platform {

void prepareStandardStreams() {
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
}

void writeStandardStream(int fd, std::string_view text) {
  while (!text.empty()) {
    const unsigned chunk = text.size() > INT_MAX ? INT_MAX : static_cast<unsigned>(text.size());
    const int written = _write(fd, text.data(), chunk);
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace iphelper::platform
