// iphelper-stat: the machine's TCP and UDP endpoints with state and owning
// process, as a table for people or JSON for scripts.

#include <string>
#include <string_view>

#include "process/stat/output.h"
#include "process/stat/stat.h"
#include "process/stat/watch_command.h"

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

}  // namespace

int main(int argc, char** argv) {
  const StandardStream out(1), err(2);
  prepareStandardStreams();
  const ParsedOptions parsed = parseOptions(argc, argv);
  switch (parsed.action) {
    case Action::usageError: (void)err.write(parsed.error); return 2;
    case Action::help: return finish(out.write(helpText()), err);
    case Action::version: return finish(out.write(versionText()), err);
    case Action::watch: return watchCommand(parsed.options, out, err);
    case Action::list: break;
  }
  const auto [iph, openErr] = iphelper::New();
  if (openErr) return failure(err, openErr.text());
  OwnerNames owners(iphelper::OwnerOf);
  const auto [endpoints, listErr] = collect(*iph, parsed.options, owners);
  if (listErr) return failure(err, listErr.text());
  WriteResult written;
  const BlockSink sink = [&out, &written](std::string_view block) {
    written = out.write(block);
    return written.outcome == Written::all;
  };
  (void)(parsed.options.json ? writeJson(endpoints, sink) : writeTable(endpoints, sink));
  return finish(written, err);
}
