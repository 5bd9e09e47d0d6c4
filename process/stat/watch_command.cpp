// iphelper-stat --watch over the system: the module's snapshots and close
// feed, the console's waits and the standard streams.

#include <cstdlib>
#include <string>

#include "process/stat/console.h"
#include "process/stat/output.h"
#include "process/stat/watch.h"
#include "process/stat/watch_command.h"

namespace iphelper::stat {

int watchCommand(const Options& options, const StandardStream& out, const StandardStream& err) {
  const auto tell = [&err](std::string_view line) {
    (void)err.write("iphelper-stat: " + std::string(line) + "\n");
  };
  WatchOutput output = WatchOutput::view;
  if (options.json) {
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
  const auto [iph, openErr] = New();
  if (openErr) {
    tell(openErr.text());
    return 1;
  }
  // Without the system's reports, polling alone.
  const auto [feed, feedErr] = OpenCloseFeed();
  WriteResult written;
  WatchIo io;
  io.snapshot = [&iph = *iph] { return TakeSnapshot(iph); };
  if (feed) io.closed = [&feed = *feed] { return std::optional(feed.Take()); };
  io.now = std::chrono::steady_clock::now;
  io.wait = [&console](std::chrono::steady_clock::time_point deadline) {
    return console.wait(deadline);
  };
  io.size = [&console] { return console.size(); };
  io.out = [&out, &written](std::string_view block) {
    written = out.write(block);
    return written.outcome == Written::all;
  };
  io.error = tell;
  io.lookup = OwnerOf;
  const WatchEnd end = runWatch(options, output, color, io);
  if (written.outcome == Written::failed) {
    tell("cannot write the output: " + written.error);
    return 1;
  }
  return end.failed ? 1 : 0;
}

}  // namespace iphelper::stat
