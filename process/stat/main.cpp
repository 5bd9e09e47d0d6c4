// iphelper-stat: the machine's TCP and UDP endpoints with state and owning
// process, as a table for people or JSON for scripts, or as Prometheus
// metrics on standard output, in a file or over HTTP.

#include <string>
#include <string_view>

#include "process/stat/http_server.h"
#include "process/stat/output.h"
#include "process/stat/prometheus.h"
#include "process/stat/stat.h"

namespace {

using namespace iphelper::stat;

int failure(const StandardStream& err, std::string_view text) {
  (void)err.write("iphelper-stat: " + std::string(text) + "\n");
  return 1;
}

// A reader that has gone ends the command quietly; any other failure is told.
int finish(const WriteResult& written, const StandardStream& err) {
  if (written.outcome != Written::failed) return 0;
  return failure(err, "cannot write the output: " + written.error);
}

int list(const iphelper::IPHelper& iph, const Options& options, const StandardStream& out,
         const StandardStream& err) {
  OwnerNames owners(iphelper::OwnerOf);
  const auto [endpoints, listErr] = collect(iph, options, owners);
  if (listErr) return failure(err, listErr.text());
  WriteResult written;
  const BlockSink sink = [&out, &written](std::string_view block) {
    written = out.write(block);
    return written.outcome == Written::all;
  };
  (void)(options.json ? writeJson(endpoints, sink) : writeTable(endpoints, sink));
  return finish(written, err);
}

// One scrape to standard output or to a file; a failed read fails the command.
int prometheusOnce(const iphelper::IPHelper& iph, const ParsedOptions& parsed,
                   const StandardStream& out, const StandardStream& err) {
  Scraper scraper(iph, parsed.options, iphelper::OwnerOf, steadySeconds);
  const Scraper::Result scraped = scraper.scrape();
  if (scraped.err) return failure(err, scraped.err.text());
  if (parsed.action == Action::prometheus) return finish(out.write(scraped.text), err);
  const iphelper::Error written = writeFileWhole(parsed.prometheusFile, scraped.text);
  return written ? failure(err, written.text()) : 0;
}

// Serves until the process ends; the address served on standard output once
// bound, so that a caller that asked for port 0 learns the port.
int serve(const iphelper::IPHelper& iph, const ParsedOptions& parsed, const StandardStream& out,
          const StandardStream& err) {
  Scraper scraper(iph, parsed.options, iphelper::OwnerOf, steadySeconds);
  const ListenAddress& at = parsed.listen;
  const bool v6 = at.host.find(':') != std::string::npos;
  const iphelper::Error served = serveMetrics(at, scraper, [&](std::uint16_t port) {
    (void)out.write("serving http://" + (v6 ? "[" + at.host + "]" : at.host) + ":" +
                    std::to_string(port) + "/metrics\n");
  });
  return served ? failure(err, served.text()) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const StandardStream out(1), err(2);
  prepareStandardStreams();
  const ParsedOptions parsed = parseOptions(argc, argv);
  switch (parsed.action) {
    case Action::usageError: (void)err.write(parsed.error); return 2;
    case Action::help: return finish(out.write(helpText()), err);
    case Action::version: return finish(out.write(versionText()), err);
    default: break;
  }
  const auto [iph, openErr] = iphelper::New();
  if (openErr) return failure(err, openErr.text());
  switch (parsed.action) {
    case Action::prometheus:
    case Action::prometheusFile: return prometheusOnce(*iph, parsed, out, err);
    case Action::listen: return serve(*iph, parsed, out, err);
    default: return list(*iph, parsed.options, out, err);
  }
}
