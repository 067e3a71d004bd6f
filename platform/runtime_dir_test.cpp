/*
 * Each test points XDG_RUNTIME_DIR and TMPDIR at a fresh folder under /tmp, so every folder made
 * by runtime_dir lands inside it, and TearDown removes the whole folder. The tests check the paths
 * that come back and check modes with lstat. They cover a wider mode being narrowed, and a link, a
 * file or another user's folder being refused. They also cover the fallback when the runtime
 * variable is unset or relative.
 */
#include "platform/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace vesp::platform {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  // Masks to the permission bits, so a folder's type bits do not spoil a comparison with 0700.
  return info.st_mode & 07777;
}

class RuntimeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vesp-rt-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
    setenv("TMPDIR", base_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  std::string base_;
};

TEST_F(RuntimeDirTest, CreatesVespFolderPrivateToTheUser) {
  std::optional<std::string> dir = RuntimeDirectory();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, base_ + "/vesp");
  EXPECT_EQ(ModeOf(*dir), 0700u);
}

TEST_F(RuntimeDirTest, NarrowsAWiderModeOfItsOwnFolder) {
  ASSERT_EQ(mkdir((base_ + "/vesp").c_str(), 0777), 0);
  // The chmod is needed because the umask may have cleared bits from the 0777 given to mkdir.
  chmod((base_ + "/vesp").c_str(), 0777);
  ASSERT_TRUE(RuntimeDirectory());
  EXPECT_EQ(ModeOf(base_ + "/vesp"), 0700u);
}

TEST_F(RuntimeDirTest, RefusesALinkInPlaceOfTheFolder) {
  ASSERT_EQ(mkdir((base_ + "/elsewhere").c_str(), 0700), 0);
  // The link's target is itself a 0700 folder of ours, so the refusal comes only from the link.
  ASSERT_EQ(symlink((base_ + "/elsewhere").c_str(), (base_ + "/vesp").c_str()), 0);
  EXPECT_FALSE(RuntimeDirectory());
}

TEST_F(RuntimeDirTest, RefusesAFileInPlaceOfTheFolder) {
  FILE* file = std::fopen((base_ + "/vesp").c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  EXPECT_FALSE(RuntimeDirectory());
}

TEST_F(RuntimeDirTest, RefusesAFolderOfAnotherUser) {
  // Giving a folder to another user needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  std::string foreign = base_ + "/vesp";
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(RuntimeDirectory());
}

TEST_F(RuntimeDirTest, FallsBackToAFolderOfOursUnderTheTemporaryFolder) {
  // nullptr stands for an unset variable; a relative value must be ignored just the same.
  for (const char* value : {static_cast<const char*>(nullptr), "relative/path"}) {
    if (value == nullptr)
      unsetenv("XDG_RUNTIME_DIR");
    else
      setenv("XDG_RUNTIME_DIR", value, 1);
    std::optional<std::string> dir = RuntimeDirectory();
    ASSERT_TRUE(dir);
    // TMPDIR is base_, so the fallback folder is base_/vesp-<uid>.
    EXPECT_EQ(*dir, base_ + "/vesp-" + std::to_string(geteuid()));
    EXPECT_EQ(ModeOf(*dir), 0700u);
  }
}

TEST_F(RuntimeDirTest, PrivateTempFoldersAreNewAndClosed) {
  std::optional<std::string> first = CreatePrivateTempDirectory("job-");
  std::optional<std::string> second = CreatePrivateTempDirectory("job-");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // Both variables point at base_, so a parent of base_/vesp shows that the runtime folder was
  // used and not the fallback.
  EXPECT_EQ(fs::path(*first).parent_path(), fs::path(base_ + "/vesp"));
  EXPECT_EQ(ModeOf(*first), 0700u);
  EXPECT_FALSE(CreatePrivateTempDirectory("../escape"));
  std::optional<std::string> session = SessionTempDirectory();
  ASSERT_TRUE(session);
  // A second call returns the same folder and does not make a new one.
  EXPECT_EQ(SessionTempDirectory(), session);
}

}  // namespace
}  // namespace vesp::platform
