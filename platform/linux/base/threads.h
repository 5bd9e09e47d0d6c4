#pragma once

// Internal: every thread the library starts, started here. Each starts with
// every signal held back (SignalsHeld), and where none can be had (a limit
// on processes, a sandbox that refuses clone3 and clone) the work goes on
// with fewer threads, down to the calling thread alone.

#include <cstddef>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/base/signals_held.h"

namespace iphelper::platform::base {

// Runs part(0) to part(count - 1) and returns once all have run: part 0 on
// the calling thread, each other on a thread of its own; those that no thread
// could be had for run on the calling thread after part 0, in order (parts
// that take their work from a shared queue find it done and end at once).
// `part` throws nothing.
template <class Part>
void runParts(std::size_t count, const Part& part) {
  if (count == 0) return;
  std::size_t started = 1;
  std::vector<std::jthread> helpers;
  try {
    helpers.reserve(count - 1);
    const SignalsHeld held;
    for (; started < count; ++started) helpers.emplace_back([&part, p = started] { part(p); });
  } catch (const std::exception&) {
    // No more threads to be had: the calling thread runs the rest.
  }
  part(std::size_t{0});
  for (std::size_t p = started; p < count; ++p) part(p);
  // `helpers` joins every thread before the caller's data that the parts read can go.
}

// A thread that runs `run` beside the calling thread; one that runs nothing
// (not joinable) where no thread can be had. `run` throws nothing.
template <class Run>
[[nodiscard]] std::thread startThread(Run&& run) noexcept {
  try {
    const SignalsHeld held;
    return std::thread(std::forward<Run>(run));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace iphelper::platform::base
