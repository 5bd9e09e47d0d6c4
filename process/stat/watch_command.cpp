// iphelper-stat --watch over the system: the module's snapshots and close
// feed, the console's waits and the standard streams.

#include <cstdlib>
#include <string>

#include "process/stat/console.h"
#include "process/stat/watch.h"

namespace iphelper::stat {

int watchMode(const Options& options, const std::function<Opened()>& open, const System& system,
              const Streams& streams) {
  using platform::WriteResult;
  using platform::Written;
  const auto tell = [&streams](std::string_view line) {
    (void)streams.err("iphelper-stat: " + std::string(line) + "\n");
  };
  WatchOutput output = WatchOutput::view;
  if (options.format == Format::json) {
    output = WatchOutput::json;
  } else if (options.watch.events || !isTerminal(1)) {
    output = WatchOutput::events;
  }
  // NO_COLOR set to anything but the empty text turns colour off.
  const char* noColor = std::getenv("NO_COLOR");
  const bool color =
      options.watch.color == Color::always ||
      (options.watch.color == Color::automatic && (noColor == nullptr || *noColor == 0));
  Console console(output == WatchOutput::view && isTerminal(0));
  const Opened opened = open();
  if (opened.err) {
    tell(opened.err.text());
    return 1;
  }
  // Without the system's reports, polling alone.
  const auto [feed, feedErr] = OpenCloseFeed();
  WriteResult written;
  WatchIo io;
  io.snapshot = [&iph = *opened.iph, &filter = options.filter] {
    return readTables(iph, filter, false);
  };
  if (feed) io.closed = [&feed = *feed] { return std::optional(feed.Take()); };
  io.now = std::chrono::steady_clock::now;
  io.wait = [&console](std::chrono::steady_clock::time_point deadline) {
    return console.wait(deadline);
  };
  io.size = [&console] { return console.size(); };
  io.out = [&streams, &written](std::string_view block) {
    written = streams.out(block);
    return written.outcome == Written::all;
  };
  io.error = tell;
  io.system = system;
  const WatchEnd end = runWatch(options, output, color, io);
  if (written.outcome == Written::failed) {
    tell("cannot write the output: " + written.error);
    return 1;
  }
  return end.failed ? 1 : 0;
}

}  // namespace iphelper::stat
