#pragma once

// Standard output and standard error as plain byte streams whose failed
// writes are told apart: a reader that has gone, and every other failure
// with the system's text. One source file per operating system.

#include <string>
#include <string_view>

namespace iphelper::platform {

// Makes the standard streams carry bytes unchanged ("\n" stays "\n" on
// Windows) and makes a write to a reader that has gone fail instead of ending
// the process (SIGPIPE on Linux).
void prepareStandardStreams();

// How a write ended.
enum class Written { all, readerGone, failed };

struct WriteResult {
  Written outcome = Written::all;
  std::string error;  // for failed: the system's text (UTF-8)
};

// A standard stream (1 or 2). Made before anything else opens a file, so
// that a stream closed at the start stays closed for it.
class StandardStream {
 public:
  explicit StandardStream(int fd);

  // Writes all of `text`: partial writes and interruptions are retried, and
  // a full non-blocking stream is waited for. A caller that has nowhere to
  // tell a failure may drop the result.
  [[nodiscard]] WriteResult write(std::string_view text) const;

 private:
  int fd_;
  bool open_;
};

}  // namespace iphelper::platform
