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
  for (const Case& c : cases) {
    struct stat info {};
    errno = 0;
    const int fd = OpenCheckedFile(c.path, O_RDONLY | O_NONBLOCK, c.kinds, c.followLinks, &info);
    if (c.error == 0) {
      ASSERT_GE(fd, 0) << c.path;
      EXPECT_TRUE(S_ISREG(info.st_mode)) << c.path;
      EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.path;
      char bytes[8] = {};
      EXPECT_EQ(read(fd, bytes, sizeof bytes), 8) << c.path;
      close(fd);
    } else {
      EXPECT_EQ(fd, -1) << c.path;
      EXPECT_EQ(errno, c.error) << c.path;
    }
  }
  EXPECT_EQ(OpenCheckedFile(file_, O_WRONLY | O_CREAT, kAcceptRegularFile, true, nullptr), -1);
}

TEST_F(CheckedOpenTest, WritesGoToTheFileThatWasChecked) {
  const int fd = OpenCheckedFile(file_, O_WRONLY, kAcceptRegularFile, false, nullptr);
  ASSERT_GE(fd, 0);
  // The name now leads elsewhere; the descriptor still holds the checked file.
  ASSERT_EQ(rename(file_.c_str(), (folder_ + "/moved").c_str()), 0);
  ASSERT_EQ(pwrite(fd, "C", 1, 0), 1);
  close(fd);
  std::ifstream moved(folder_ + "/moved");
  std::string text;
  moved >> text;
  EXPECT_EQ(text, "Contents");
}

}  // namespace
}  // namespace vesp::platform
