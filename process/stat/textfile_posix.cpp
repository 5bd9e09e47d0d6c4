// --prometheus-file on POSIX: the new file made beside the old with the old
// one's mode, flushed, renamed over it, and the folder flushed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <system_error>

#include "process/stat/prometheus.h"
#include "process/stat/text.h"

namespace iphelper::stat {
namespace {

std::string reason(int error) { return std::generic_category().message(error); }

// What a path names that is not a regular file, for the refusal.
std::string_view kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Writes all of `text`, again where a write is cut short or interrupted.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Error writeFileWhole(const std::string& path, std::string_view text) {
  mode_t mode = 0644;
  struct stat old {};
  if (lstat(path.c_str(), &old) == 0) {
    if (!S_ISREG(old.st_mode))
      return Error("cannot write " + path + ": it is " + std::string(kindOf(old.st_mode)) +
                   ", not a regular file");
    mode = old.st_mode & 07777;
  } else if (errno != ENOENT) {
    return Error("cannot write " + path + ": " + reason(errno));
  }
  std::random_device random;
  std::string temporary = path + ".";
  appendNumber(temporary, (std::uint64_t{random()} << 32) | random());
  temporary += ".tmp";
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error("cannot create " + temporary + ": " + reason(errno));
  const auto failed = [&temporary](std::string_view what, int error) {
    (void)unlink(temporary.c_str());
    return Error("cannot " + std::string(what) + " " + temporary + ": " + reason(error));
  };
  // fchmod, not the mode of open: the umask does not apply to it.
  if (fchmod(fd, mode) != 0) {
    const int error = errno;
    (void)close(fd);
    return failed("set the mode of", error);
  }
  if (!writeAll(fd, text) || fsync(fd) != 0) {
    const int error = errno;
    (void)close(fd);
    return failed("write", error);
  }
  if (close(fd) != 0) return failed("write", errno);
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    (void)unlink(temporary.c_str());
    return Error("cannot rename " + temporary + " to " + path + ": " + reason(error));
  }
  // The rename is on the disk once the folder is.
  const int folder = open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    (void)fsync(folder);
    (void)close(folder);
  }
  return {};
}

}  // namespace iphelper::stat
