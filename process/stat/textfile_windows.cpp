// --prometheus-file on Windows: the new file made beside the old, flushed and
// renamed over it (MoveFileEx through std::filesystem).

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "process/stat/prometheus.h"
#include "process/stat/text.h"

namespace iphelper::stat {

Error writeFileWhole(const std::string& path, std::string_view text) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  std::error_code ec;
  // symlink_status looks at the link itself, so a symbolic link at the target counts as not
  // regular and is refused instead of being replaced by the rename. A target that does not exist
  // yet passes.
  const fs::file_status old = fs::symlink_status(target, ec);
  if (!ec && fs::exists(old) && !fs::is_regular_file(old))
    return Error("cannot write " + path + ": it is not a regular file");
  std::random_device random;
  std::string suffix = ".";
  // Two 32-bit draws fill a 64-bit number, so that two writers at once are unlikely to meet on one
  // temporary name. The suffix goes on the full target path, which keeps both names in one
  // directory.
  appendNumber(suffix, (std::uint64_t{random()} << 32) | random());
  suffix += ".tmp";
  fs::path temporary = target;
  temporary += suffix;
  const auto failed = [&](std::string_view what, const std::string& reason) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return Error("cannot " + std::string(what) + " " + temporary.string() + ": " + reason);
  };
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) return failed("create", std::generic_category().message(errno));
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.flush();
    // Closed before the check, so that an error found only while flushing or closing is still
    // seen, and so that Windows does not refuse to remove or rename a file this process holds
    // open.
    file.close();
    if (!file) return failed("write", std::generic_category().message(errno));
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return Error("cannot rename " + temporary.string() + " to " + path + ": " + ec.message());
  }
  return {};
}

}  // namespace iphelper::stat
