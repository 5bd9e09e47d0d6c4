// iphelper-stat: the machine's TCP and UDP endpoints with state and owning
// process, as a table for people or JSON for scripts.

#include <new>
#include <string_view>

#include "platform/output.h"
#include "process/stat/stat.h"
#include "process/stat/system.h"

int main(int argc, char** argv) {
  using iphelper::platform::StandardStream;
  const StandardStream out(1), err(2);
  iphelper::platform::prepareStandardStreams();
  const iphelper::stat::Streams streams{[&out](std::string_view text) { return out.write(text); },
                                        [&err](std::string_view text) { return err.write(text); }};
  try {
    const iphelper::stat::System system = iphelper::stat::nativeSystem();
    return iphelper::stat::runCommand(iphelper::stat::parseOptions(argc, argv, system),
                                      iphelper::New, system, streams);
  } catch (const std::bad_alloc&) {
    // Told without building a string: there may be no memory for one.
    (void)err.write("iphelper-stat: not enough memory\n");
    return 1;
  }
}
