#pragma once

#include "process/stat/output.h"
#include "process/stat/stat.h"

namespace iphelper::stat {

// Runs --watch until its count, a stop or an output failure: 0, or 1 where a
// table could not be read or the output failed (told on `err`).
[[nodiscard]] int watchCommand(const Options& options, const StandardStream& out,
                               const StandardStream& err);

}  // namespace iphelper::stat
