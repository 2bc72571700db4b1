// The device's lock file in a directory where anyone may plant things: whatever stands at the
// lock's name, taking the lock ends at once, with a regular lock file of its own or a refusal.
#include "platform/device_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace mirto::platform {
namespace {

namespace fs = std::filesystem;

class DeviceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* before = getenv(kLockDirVariable);
    if (before != nullptr) previous_ = before;
    had_previous_ = before != nullptr;
    setenv(kLockDirVariable, locks_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_previous_) {
      setenv(kLockDirVariable, previous_.c_str(), 1);
    } else {
      unsetenv(kLockDirVariable);
    }
  }
  [[nodiscard]] static LockDeadline Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(2); }

  testing::TempDir locks_;
  testing::TempDir elsewhere_;
  std::string previous_;
  bool had_previous_ = false;
};

const dev_t kDevice = makedev(188, 7);

TEST_F(DeviceLockTest, WhateverIsPlantedAtTheNameIsReplacedByALockFile) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& at, const testing::TempDir& elsewhere);
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&, const testing::TempDir&) {}},
      {"a FIFO", [](const fs::path& at, const testing::TempDir&) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }},
      {"a link to a file elsewhere",
       [](const fs::path& at, const testing::TempDir& other) {
         other.Write("victim", "kept");
         fs::create_symlink(other / "victim", at);
       }},
      {"a dangling link", [](const fs::path& at, const testing::TempDir& other) { fs::create_symlink(other / "new", at); }},
  };
  const fs::path lock = LockFilePath(kDevice);
  ASSERT_EQ(lock.parent_path(), locks_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(lock, ignored);
    c.plant(lock, elsewhere_);
    const int fd = TakeDeviceLock(kDevice, Soon());
    ASSERT_GE(fd, 0);
    struct stat st = {};
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ReleaseDeviceLock(fd);
    EXPECT_FALSE(elsewhere_.Exists("new"));
  }
  EXPECT_EQ(elsewhere_.Read("victim"), "kept");
}

// A directory at the name cannot be removed as a file: the lock is refused, at once.
TEST_F(DeviceLockTest, ADirectoryAtTheNameIsRefused) {
  fs::create_directory(LockFilePath(kDevice));
  EXPECT_LT(TakeDeviceLock(kDevice, Soon()), 0);
  EXPECT_TRUE(fs::is_directory(LockFilePath(kDevice)));
}

}  // namespace
}  // namespace mirto::platform
