// --prometheus-file on POSIX: what is at the path and is not a regular file
// stays as it is; the new file keeps the old one's mode whatever the umask;
// a write that fails leaves the old file and nothing beside it.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "process/stat/prometheus.h"

namespace iphelper::stat {
namespace {

namespace fs = std::filesystem;

class Textfile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("textfile-" + std::to_string(std::random_device()()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  [[nodiscard]] std::size_t entries() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  fs::path dir_;
};

TEST_F(Textfile, WhatIsNotARegularFileIsRefusedAndLeft) {
  const fs::path fifo = dir_ / "fifo.prom";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const fs::path target = dir_ / "target";
  { std::ofstream(target) << "kept\n"; }
  const fs::path link = dir_ / "link.prom";
  fs::create_symlink(target, link);
  struct Case {
    fs::path path;
    std::string kind;
  };
  const Case cases[] = {
      {fifo, "a FIFO"}, {link, "a symbolic link"}, {dir_, "a folder"}, {"/dev/null", "a device"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const Error err = writeFileWhole(c.path.string(), "x 1\n");
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(c.kind), std::string_view::npos) << err.text();
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(target), "kept\n");
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_EQ(entries(), 3u);
}

TEST_F(Textfile, TheOldModeOr0644WhateverTheUmask) {
  const mode_t umaskBefore = umask(077);
  const fs::path fresh = dir_ / "fresh.prom", kept = dir_ / "kept.prom";
  EXPECT_FALSE(writeFileWhole(fresh.string(), "a 1\n"));
  { std::ofstream(kept) << "old\n"; }
  ASSERT_EQ(chmod(kept.c_str(), 0600), 0);
  EXPECT_FALSE(writeFileWhole(kept.string(), "b 2\n"));
  umask(umaskBefore);
  struct stat status {};
  ASSERT_EQ(::stat(fresh.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(kept.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(read(kept), "b 2\n");
  EXPECT_EQ(entries(), 2u);
}

// A file size bound that the new file passes: the write fails, in a child of
// the test so that the bound stays there.
TEST_F(Textfile, AFailedWriteLeavesTheOldFileAndNothingBeside) {
  const fs::path file = dir_ / "iphelper.prom";
  { std::ofstream(file) << "old 1\n"; }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)signal(SIGXFSZ, SIG_IGN);
    const rlimit small{4, 4};
    (void)setrlimit(RLIMIT_FSIZE, &small);
    const Error err = writeFileWhole(file.string(), std::string(100, 'x'));
    _exit(err && err.text().find("cannot write") != std::string_view::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read(file), "old 1\n");
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace iphelper::stat
