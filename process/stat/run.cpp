#include <string>

#include "process/stat/http_server.h"
#include "process/stat/own_process.h"
#include "process/stat/prometheus.h"
#include "process/stat/sort.h"
#include "process/stat/stat.h"
#include "process/stat/watch.h"

namespace iphelper::stat {
namespace {

using Note = std::function<void(std::string_view line)>;

// Tells the notes of a read with numbers, for people where the output is a
// table, and of the namespaces that could not be read.
void tellNotes(const Collected& collected, const Options& options, const System& system,
               const Note& note) {
  if (!note) return;
  NumberNotes notes(options.format == Format::table, system.statisticsPerConnection);
  for (const std::string& line : notes.of(collected.numbers)) note(line);
  for (const SnapshotNumbers& numbers : collected.namespaceNumbers)
    for (const std::string& line : notes.of(numbers)) note(line);
  for (const std::string& line : collected.notes) note(line);
}

// The endpoints that `options` ask for: of the caller's namespace, or by
// namespace (-N, --all-namespaces).
Collected collectFor(const IPHelper& iph, const Options& options, const System& system,
                     Owners& owners) {
  const NumbersWanted wanted = numbersWanted(options, system);
  if (options.byNamespace()) return collectNamespaces(iph, options, system, owners, wanted);
  return collect(iph, options.filter, owners, {}, wanted);
}

Error listMode(const IPHelper& iph, const Options& options, const System& system,
               const BlockSink& out, const Note& note) {
  // Users and command lines cost look-ups per process: only where needed.
  Owners owners(system, looksUpOwnerDetails(options));
  Collected collected = collectFor(iph, options, system, owners);
  if (collected.err) return collected.err;
  tellNotes(collected, options, system, note);
  sortEndpoints(collected.endpoints, options.sort);
  BlockWriter writer(out);
  if (makePrinter(options, system.interfaceName)->endpoints(collected.endpoints, writer))
    (void)writer.finish();
  return {};
}

Error summaryMode(const IPHelper& iph, const Options& options, const System& system,
                  const BlockSink& out, const Note& note) {
  Owners owners(system, looksUpOwnerDetails(options));
  const Collected collected = collectFor(iph, options, system, owners);
  if (collected.err) return collected.err;
  tellNotes(collected, options, system, note);
  BlockWriter writer(out);
  const Summary summary =
      summarize(collected.endpoints, options.byProcess, options.info, options.allNamespaces);
  if (makePrinter(options, system.interfaceName)->summary(summary, writer)) {
    (void)writer.finish();
  }
  return {};
}

// One scrape to standard output; a failed read fails the command.
Error prometheusMode(const IPHelper& iph, const Options& options, const System& system,
                     const BlockSink& out, const Note& note) {
  Scraper scraper(iph, options, system, steadySeconds);
  const Scraper::Result scraped = scraper.scrape();
  if (scraped.err) return scraped.err;
  if (note)
    for (const std::string& line : scraped.notes) note(line);
  BlockWriter writer(out);
  if (writer.write(scraped.text)) (void)writer.finish();
  return {};
}

// One scrape to a file, whole; a failed read leaves the old file.
Error prometheusFileMode(const IPHelper& iph, const Options& options, const System& system,
                         const Note& note) {
  Scraper scraper(iph, options, system, steadySeconds);
  const Scraper::Result scraped = scraper.scrape();
  if (scraped.err) return scraped.err;
  if (note)
    for (const std::string& line : scraped.notes) note(line);
  return writeFileWhole(options.prometheusFile, scraped.text);
}

// Serves until SIGINT or SIGTERM; the address served goes out once bound, so
// that a caller that asked for port 0 learns the port, and a warning to the
// other stream.
Error listenMode(const IPHelper& iph, const Options& options, const System& system,
                 const BlockSink& out, const Streams& streams) {
  Scraper scraper(iph, options, system, steadySeconds, ownProcessFigures);
  return serveMetrics(
      {options.listen, options.webConfig, options.maxRequests},
      [&scraper, &streams] {
        Scraper::Result scraped = scraper.scrape();
        for (const std::string& line : scraped.notes)
          (void)streams.err("iphelper-stat: " + line + "\n");
        return std::move(scraped.text);
      },
      [&out](std::string_view url) {
        BlockWriter writer(out);
        if (writer.write("serving " + std::string(url) + "\n")) (void)writer.finish();
      },
      [&streams](std::string_view warning) {
        (void)streams.err("iphelper-stat: warning: " + std::string(warning) + "\n");
      });
}

}  // namespace

int runCommand(const ParsedOptions& parsed, const std::function<Opened()>& open,
               const System& system, const Streams& streams) {
  using platform::WriteResult;
  using platform::Written;
  const auto failure = [&streams](std::string_view text) {
    (void)streams.err("iphelper-stat: " + std::string(text) + "\n");
    return 1;
  };
  // A reader that has gone ends the command quietly; any other failure is told.
  const auto finish = [&failure](const WriteResult& written) {
    if (written.outcome != Written::failed) return 0;
    return failure("cannot write the output: " + written.error);
  };
  switch (parsed.action) {
    case Action::usageError: (void)streams.err(parsed.error); return 2;
    case Action::help: return finish(streams.out(helpText()));
    case Action::version: {
      const Opened opened = open();
      return finish(
          streams.out(versionText() + (opened.iph ? waysText(opened.iph->WaysTaken()) : "")));
    }
    case Action::run: break;
  }
  for (const auto& warning : parsed.warnings) (void)streams.err(warning);
  // Once, for people: JSON and the exposition go to programs.
  const Mode mode = parsed.options.mode;
  if (parsed.options.format == Format::table &&
      (mode == Mode::list || mode == Mode::summary || mode == Mode::watch) && system.hiddenOwners) {
    if (const std::string why = system.hiddenOwners(); !why.empty()) (void)failure(why);
  }
  if (mode == Mode::watch) return watchMode(parsed.options, open, system, streams);
  const Opened opened = open();
  if (opened.err) return failure(opened.err.text());
  WriteResult written;
  const BlockSink sink = [&streams, &written](std::string_view block) {
    written = streams.out(block);
    return written.outcome == Written::all;
  };
  const Note note = [&failure](std::string_view line) { (void)failure(line); };
  const Error err = parsed.options.mode == Mode::listen
                        ? listenMode(*opened.iph, parsed.options, system, sink, streams)
                        : run(*opened.iph, parsed.options, system, sink, note);
  if (err) return failure(err.text());
  return finish(written);
}

Error run(const IPHelper& iph, const Options& options, const System& system, const BlockSink& out,
          const Note& note) {
  switch (options.mode) {
    case Mode::list: return listMode(iph, options, system, out, note);
    case Mode::summary: return summaryMode(iph, options, system, out, note);
    case Mode::prometheus: return prometheusMode(iph, options, system, out, note);
    case Mode::prometheusFile: return prometheusFileMode(iph, options, system, note);
    case Mode::listen:        // runCommand's: it writes to both streams
    case Mode::watch: break;  // runCommand's: it writes to both streams and keeps its own status
  }
  return {};
}

}  // namespace iphelper::stat
