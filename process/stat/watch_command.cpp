// iphelper-stat --watch over the system: the module's snapshots and close
// feed, the console's waits and output, and standard error.

#include <cstdlib>
#include <string>

#include "process/stat/console.h"
#include "process/stat/watch.h"

namespace iphelper::stat {

int watchMode(const Options& options, const std::function<Opened()>& open, const System& system,
              const Streams& streams) {
  using platform::Written;
  const auto tell = [&streams](std::string_view line) {
    (void)streams.err("iphelper-stat: " + std::string(line) + "\n");
  };
  // The view where standard output is a terminal that can draw it
  // (TERM=dumb cannot): change lines otherwise.
  const bool wantsView = options.format == Format::table && !options.watch.events;
  Console console(wantsView);
  WatchOutput output = WatchOutput::events;
  if (options.format == Format::json) {
    output = WatchOutput::json;
  } else if (console.view()) {
    output = WatchOutput::view;
  }
  // NO_COLOR set to anything but the empty text turns colour off.
  const char* noColor = std::getenv("NO_COLOR");
  const bool color =
      options.watch.color == Color::always ||
      (options.watch.color == Color::automatic && (noColor == nullptr || *noColor == 0));
  const Opened opened = open();
  if (opened.err) {
    tell(opened.err.text());
    return 1;
  }
  // Without the system's reports, polling alone; so in another namespace
  // (-N), whose closes the caller's reports do not tell.
  const auto [feed, feedErr] = options.byNamespace() ? OpenedFeed{} : OpenCloseFeed();
  Console::Written written;
  WatchIo io;
  io.snapshot = [&iph = *opened.iph, &options,
                 wanted = numbersWanted(options, system)](SnapshotNumbers* numbers) {
    if (options.netns)
      return readNamespaceTables(iph, *options.netns, options.filter, wanted, numbers);
    return readTables(iph, options.filter, false, {}, nullptr, wanted, numbers);
  };
  if (options.allNamespaces) {
    io.namespaces = [&iph = *opened.iph, &options, &system,
                     wanted = numbersWanted(options, system)] {
      return readNamespaces(iph, options, system, wanted);
    };
  }
  if (feed) io.closed = [&feed = *feed] { return std::optional(feed.Take()); };
  io.now = std::chrono::steady_clock::now;
  io.wait = [&console](std::chrono::steady_clock::time_point deadline) {
    return console.wait(deadline);
  };
  io.size = [&console] { return console.size(); };
  io.suspend = [&console] { console.suspend(); };
  io.localTime = localTimeOf;
  io.out = [&console, &written](std::string_view block) {
    // A failure is kept: the screen's restoring after it must not hide it.
    const Console::Written now = console.write(block);
    if (written.result.outcome == Written::all) written = now;
    return now.result.outcome == Written::all && !now.stopped;
  };
  io.error = tell;
  io.system = system;
  const WatchEnd end = runWatch(options, output, color, io);
  if (written.result.outcome == Written::failed) {
    tell("cannot write the output: " + written.result.error);
    return 1;
  }
  return end.failed ? 1 : 0;
}

}  // namespace iphelper::stat
