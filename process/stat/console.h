#pragma once

// The console's part in --watch: the wait between refreshes, which SIGINT,
// SIGTERM (Ctrl-C, Ctrl-Break and closing the console on Windows) end and
// the view's keys and the terminal's changes of size wake; the output,
// whose writes a stop ends too; Ctrl-Z and fg; the terminal's size; the
// local time. One source file per operating system.

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/output.h"
#include "process/stat/watch.h"

namespace iphelper::stat {

// True when descriptor `fd` (0, 1 or 2) is a terminal (a console on Windows).
[[nodiscard]] bool isTerminal(int fd);

// The local time of `time` for the view's clock.
[[nodiscard]] LocalTime localTimeOf(std::chrono::system_clock::time_point time);

// Made before anything starts a thread, so that every thread leaves the stop
// signals to it; they stay blocked after it, for the process ends with the
// watch. With `view`, and where standard output is a terminal that can draw
// the view (not TERM=dumb), the terminal on standard input hands over single
// keys without echo, until the object goes or the process is suspended.
class Console {
 public:
  explicit Console(bool view);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // True where the view is drawn: asked for, and the terminal can draw it.
  [[nodiscard]] bool view() const noexcept;

  // Waits until `deadline` or until something wakes it.
  [[nodiscard]] Woken wait(std::chrono::steady_clock::time_point deadline);
  // Writes `text` to standard output whole, waiting while the output is
  // full. A stop signal (or one already taken) gives the output half a
  // second more to take the rest, then ends the wait; `stopped` either way.
  struct Written {
    platform::WriteResult result;
    bool stopped = false;
  };
  [[nodiscard]] Written write(std::string_view text);
  // Gives the terminal back (its modes), stops the process as Ctrl-Z asks,
  // and takes the terminal again once the process is continued.
  void suspend();
  // The size of the terminal on standard output; 80 by 24 where none is known.
  [[nodiscard]] ViewSize size() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace iphelper::stat
