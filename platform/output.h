#pragma once

// Standard output and standard error as plain byte streams.

#include <string_view>

namespace iphelper::platform {

// Makes the standard streams carry bytes unchanged ("\n" stays "\n" on
// Windows) and makes a write to a reader that has gone fail instead of ending
// the process (SIGPIPE on Linux).
void prepareStandardStreams();

// Hands `text` to the standard stream `fd` (1 or 2) at once, in one write
// where the system takes it whole. A failed write is dropped.
void writeStandardStream(int fd, std::string_view text);

}  // namespace iphelper::platform
