#pragma once

// The console's part in --watch: the wait between refreshes, which SIGINT,
// SIGTERM (Ctrl-C, Ctrl-Break and closing the console on Windows) and the key
// q end, and the terminal's size. One source file per operating system.

#include <chrono>
#include <memory>

#include "process/stat/watch.h"

namespace iphelper::stat {

// True when descriptor `fd` (0, 1 or 2) is a terminal (a console on Windows).
[[nodiscard]] bool isTerminal(int fd);

// Made before anything starts a thread, so that every thread leaves the stop
// signals to it; they stay blocked after it, for the process ends with the
// watch. With `keys`, the terminal on standard input hands over single keys
// without echo, until the object goes.
class Console {
 public:
  explicit Console(bool keys);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Waits until `deadline`; false as soon as the watch is to stop.
  [[nodiscard]] bool wait(std::chrono::steady_clock::time_point deadline);
  // The size of the terminal on standard output; 80 by 24 where none is known.
  [[nodiscard]] ViewSize size() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace iphelper::stat
