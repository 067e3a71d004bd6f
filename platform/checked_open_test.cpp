/*
 * Tests the checked opens against real file system objects. Each test gets a fresh temporary
 * folder holding a regular file, the caller's own link to it, and a FIFO, and the folder is
 * removed afterwards. The tests check which kinds of object open and which errno a refusal leaves.
 * They also check that a descriptor keeps pointing at the inode that was examined, and that a
 * container file can be read through any link but written only through trusted ones.
 */
#include "platform/checked_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace vesp::platform {
namespace {

class CheckedOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vesp-checked-open-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    file_ = folder_ + "/file";
    // The eight bytes written here are what the successful opens below read back in full, and the
    // first one is what the rename test overwrites.
    std::ofstream(file_) << "contents";
    link_ = folder_ + "/link";
    ASSERT_EQ(symlink(file_.c_str(), link_.c_str()), 0);
    fifo_ = folder_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // folder_ is the temporary root, and file_, link_ and fifo_ are absolute names inside it.
  std::string folder_, file_, link_, fifo_;
};

TEST_F(CheckedOpenTest, OpensOnlyAcceptedKinds) {
  const unsigned servable = kAcceptRegularFile | kAcceptBlockDevice;
  struct Case {
    std::string path;
    unsigned kinds;
    bool followLinks;
    int error;  // 0: opens
  } cases[] = {
      {file_, kAcceptRegularFile, false, 0},
      {link_, kAcceptRegularFile, true, 0},
      {link_, kAcceptRegularFile, false, ELOOP},
      {file_, kAcceptBlockDevice, true, EINVAL},
      // A character device is looked at, never opened; a FIFO without a reader neither.
      {"/dev/null", servable, true, EINVAL},
      {fifo_, servable, true, EINVAL},
      {folder_, servable, true, EINVAL},
      {folder_ + "/missing", servable, true, ENOENT},
  };
  // errno is reset before each call, so a refusal must set the errno that is expected rather than
  // leave an old value behind.
  for (const Case& c : cases) {
    struct stat info {};
    errno = 0;
    const int fd = OpenCheckedFile(c.path, O_RDONLY | O_NONBLOCK, c.kinds, c.followLinks, &info);
    if (c.error == 0) {
      ASSERT_GE(fd, 0) << c.path;
      EXPECT_TRUE(S_ISREG(info.st_mode)) << c.path;
      EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.path;
      char bytes[8] = {};
      // A full read of all eight bytes shows the real file was opened, not just its O_PATH handle.
      EXPECT_EQ(read(fd, bytes, sizeof bytes), 8) << c.path;
      close(fd);
    } else {
      EXPECT_EQ(fd, -1) << c.path;
      EXPECT_EQ(errno, c.error) << c.path;
    }
  }
  // O_CREAT is refused by the flag check before any name is looked at.
  EXPECT_EQ(OpenCheckedFile(file_, O_WRONLY | O_CREAT, kAcceptRegularFile, true, nullptr), -1);
}

TEST_F(CheckedOpenTest, WritesGoToTheFileThatWasChecked) {
  const int fd = OpenCheckedFile(file_, O_WRONLY, kAcceptRegularFile, false, nullptr);
  ASSERT_GE(fd, 0);
  // The name now leads elsewhere; the descriptor still holds the checked file.
  ASSERT_EQ(rename(file_.c_str(), (folder_ + "/moved").c_str()), 0);
  // Overwriting byte 0 turns "contents" into "Contents", so finding that text under the new name
  // proves the write went to the inode that was checked.
  ASSERT_EQ(pwrite(fd, "C", 1, 0), 1);
  close(fd);
  std::ifstream moved(folder_ + "/moved");
  std::string text;
  moved >> text;
  EXPECT_EQ(text, "Contents");
}

// The one open of a container file: which names it opens for reading and for writing.
// Links of a third user need root to make; as root the caller's own links are root's.
TEST_F(CheckedOpenTest, ContainerFilesAreReadThroughAnyLinkAndWrittenOnlyThroughTrustedOnes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give links to other users";
  // This uid is what the links below are handed to with lchown, so they belong neither to the
  // caller nor to root.
  constexpr uid_t kOther = 65533;
  ASSERT_EQ(mkdir((folder_ + "/dir").c_str(), 0755), 0);
  std::ofstream(folder_ + "/dir/c.twly") << "container";
  const auto otherLink = [&](const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), (folder_ + "/" + name).c_str()), 0);
    // lchown changes the owner of the link itself, not of the file it leads to.
    ASSERT_EQ(lchown((folder_ + "/" + name).c_str(), kOther, kOther), 0);
  };
  otherLink(folder_ + "/dir", "other-dir");
  otherLink(folder_ + "/dir/c.twly", "other-last");
  struct Case {
    std::string path;
    int readError;  // 0: opens
    int writeError;
  } cases[] = {
      {folder_ + "/dir/c.twly", 0, 0},
      {link_, 0, 0},  // the caller's own link
      {folder_ + "/other-dir/c.twly", 0, EACCES},
      {folder_ + "/other-last", 0, EACCES},
      {"/dev/null", EINVAL, EINVAL},
      {fifo_, EINVAL, EINVAL},
      {folder_, EINVAL, EINVAL},
      {folder_ + "/missing", ENOENT, ENOENT},
  };
  for (const Case& c : cases) {
    for (const bool writable : {false, true}) {
      SCOPED_TRACE(c.path + (writable ? " for writing" : " for reading"));
      // Each path is tried both ways; a link owned by the other uid, whether it is a folder
      // component or the last component, fails only the write.
      const int error = writable ? c.writeError : c.readError;
      struct stat info {};
      errno = 0;
      const int fd = OpenContainerFile(c.path, writable, &info);
      if (error != 0) {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, error);
        continue;
      }
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      const int flags = fcntl(fd, F_GETFL);
      EXPECT_EQ(flags & O_ACCMODE, writable ? O_RDWR : O_RDONLY);
      // The open used O_NONBLOCK, and here the test checks that it was cleared again afterwards.
      EXPECT_EQ(flags & O_NONBLOCK, 0) << "reads and writes are whole transfers";
      EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      close(fd);
    }
  }
}

}  // namespace
}  // namespace vesp::platform
