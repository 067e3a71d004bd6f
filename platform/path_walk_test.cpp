#include "platform/path_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace vesp::platform {
namespace {

class PathWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vesp-path-walk-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("dir/sub").c_str(), 0755), 0);
    std::ofstream(Path("dir/sub/file")) << "contents";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  void Link(const std::string& target, const std::string& name, uid_t owner) {
    ASSERT_EQ(symlink(target.c_str(), Path(name).c_str()), 0);
    if (owner != geteuid()) {
      ASSERT_EQ(lchown(Path(name).c_str(), owner, owner), 0);
    }
  }

  // The inode the walk ends at, named by its folder descriptor and last component.
  static ino_t InodeAt(const WalkedPath& walked) {
    struct stat info {};
    if (fstatat(walked.folder.get(), walked.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
      return 0;
    return info.st_ino;
  }
  static ino_t InodeOf(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  }

  std::string root_;
};

TEST_F(PathWalkTest, EndsWhereTheKernelWould) {
  const uid_t me = geteuid();
  Link("dir/sub", "mid", me);              // relative, in the middle
  Link(Path("dir/sub/file"), "last", me);  // absolute, at the end
  Link("mid", "chain", me);                // a link to a link
  Link("sub/../sub/file", "dir/dots", me);
  Link("missing", "dangling", me);
  struct Case {
    std::string path;
    bool followLast;
    std::string reaches;  // lstat of this is the inode the walk ends at
    std::string name;     // the last component it names
  } cases[] = {
      {Path("dir/sub/file"), true, Path("dir/sub/file"), "file"},
      {Path("mid/file"), false, Path("dir/sub/file"), "file"},
      {Path("chain/file"), true, Path("dir/sub/file"), "file"},
      {Path("last"), true, Path("dir/sub/file"), "file"},
      {Path("last"), false, Path("last"), "last"},
      {Path("dir/dots"), true, Path("dir/sub/file"), "file"},
      {Path("dir/sub/../sub/file"), true, Path("dir/sub/file"), "file"},
      {Path("dir/sub/"), true, Path("dir/sub"), "."},
      {Path("dir//sub///file"), true, Path("dir/sub/file"), "file"},
      {"/", true, "/", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.followLast ? " following the last" : ""));
    WalkedPath walked;
    ASSERT_TRUE(WalkPath(c.path, c.followLast, walked)) << strerror(errno);
    EXPECT_EQ(walked.name, c.name);
    EXPECT_EQ(InodeAt(walked), InodeOf(c.reaches));
    EXPECT_TRUE(walked.linksTrusted);
  }
  // A missing last component is where a file would be made; a missing folder fails.
  WalkedPath walked;
  ASSERT_TRUE(WalkPath(Path("dangling"), true, walked));
  EXPECT_EQ(walked.name, "missing");
  EXPECT_EQ(InodeAt(walked), 0u);
  errno = 0;
  EXPECT_FALSE(WalkPath(Path("nowhere/file"), true, walked));
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_FALSE(WalkPath(Path("dir/sub/file/more"), true, walked));
  EXPECT_EQ(errno, ENOTDIR);
  errno = 0;
  EXPECT_FALSE(WalkPath("", true, walked));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(PathWalkTest, FollowsAsManyLinksAsTheKernelAndNoMore) {
  // link0 -> dir, linkN -> link(N-1): a path through linkN follows N + 1 links.
  Link("dir", "link0", geteuid());
  for (int n = 1; n <= kMostLinksFollowed; ++n) {
    Link("link" + std::to_string(n - 1), "link" + std::to_string(n), geteuid());
  }
  const std::string most = Path("link" + std::to_string(kMostLinksFollowed - 1) + "/sub/file");
  const std::string tooMany = Path("link" + std::to_string(kMostLinksFollowed) + "/sub/file");
  // The kernel's own walk as the oracle.
  const int reached = open(most.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(reached, 0);
  if (reached >= 0) close(reached);
  EXPECT_LT(open(tooMany.c_str(), O_RDONLY | O_CLOEXEC), 0);
  EXPECT_EQ(errno, ELOOP);
  WalkedPath walked;
  EXPECT_TRUE(WalkPath(most, true, walked));
  errno = 0;
  EXPECT_FALSE(WalkPath(tooMany, true, walked));
  EXPECT_EQ(errno, ELOOP);
  // A link to itself ends too.
  Link("self", "self", geteuid());
  errno = 0;
  EXPECT_FALSE(WalkPath(Path("self/x"), true, walked));
  EXPECT_EQ(errno, ELOOP);
}

// Which links a walk trusts, seen by a caller who is not root: their own and root's, never
// a third user's, wherever it lies on the path. Needs root to make links of other users.
TEST_F(PathWalkTest, TrustsOnlyTheCallersAndRootsLinks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give links to other users";
  constexpr uid_t kCaller = 65534;
  constexpr uid_t kOther = 65533;
  Link("dir", "root-mid", 0);
  Link("dir", "own-mid", kCaller);
  Link("dir", "other-mid", kOther);
  Link(Path("dir/sub/file"), "other-last", kOther);
  Link("other-mid", "own-to-other", kCaller);
  Link("own-mid", "root-to-own", 0);
  struct Case {
    const char* path;
    bool followLast;
    bool trusted;
  } cases[] = {
      {"root-mid/sub/file", true, true},
      {"own-mid/sub/file", true, true},
      {"root-to-own/sub/file", true, true},
      {"other-mid/sub/file", true, false},
      {"other-last", true, false},
      {"other-last", false, true},  // not followed, so not trusted with anything
      {"own-to-other/sub/file", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The walk runs in a child that is the caller; its answer is its exit code.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setresuid(kCaller, kCaller, kCaller) != 0) _exit(3);
      WalkedPath walked;
      if (!WalkPath(Path(c.path), c.followLast, walked)) _exit(2);
      _exit(walked.linksTrusted ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.trusted ? 0 : 1);
  }
}

// A descriptor's link in /proc leads where the descriptor does, as the kernel follows it:
// to a file whose name now holds another, and through a folder that is gone; its text is
// never walked. /dev/fd is the same link by another name.
TEST_F(PathWalkTest, FollowsProcLinksAsTheKernelDoes) {
  const int file = open(Path("dir/sub/file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  struct stat opened {};
  ASSERT_EQ(fstat(file, &opened), 0);
  // The name now holds another file; the text of the link still reads that name.
  ASSERT_EQ(rename(Path("dir/sub/file").c_str(), Path("dir/sub/moved").c_str()), 0);
  std::ofstream(Path("dir/sub/file")) << "planted";
  ASSERT_EQ(mkdir(Path("gone").c_str(), 0755), 0);
  const int folder = open(Path("gone").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  struct stat removed {};
  ASSERT_EQ(fstat(folder, &removed), 0);
  ASSERT_EQ(rmdir(Path("gone").c_str()), 0);
  // Where the text of the removed folder's link would lead.
  ASSERT_EQ(mkdir(Path("gone (deleted)").c_str(), 0755), 0);

  for (const std::string fds : {"/proc/self/fd/", "/dev/fd/"}) {
    SCOPED_TRACE(fds);
    WalkedPath walked;
    ASSERT_TRUE(WalkPath(fds + std::to_string(file), true, walked));
    ASSERT_TRUE(walked.reached.ok());
    EXPECT_FALSE(walked.folder.ok());
    EXPECT_TRUE(walked.linksTrusted);  // the link is this process's
    struct stat reached {};
    ASSERT_EQ(fstat(walked.reached.get(), &reached), 0);
    EXPECT_EQ(reached.st_ino, opened.st_ino);

    // Not followed as the last component, it is the link itself.
    WalkedPath unfollowed;
    ASSERT_TRUE(WalkPath(fds + std::to_string(file), false, unfollowed));
    EXPECT_FALSE(unfollowed.reached.ok());
    EXPECT_EQ(unfollowed.name, std::to_string(file));

    // Through the removed folder: the walk ends in it, where nothing can be made.
    WalkedPath inside;
    ASSERT_TRUE(WalkPath(fds + std::to_string(folder) + "/b.bin", false, inside));
    struct stat at {};
    ASSERT_EQ(fstat(inside.folder.get(), &at), 0);
    EXPECT_EQ(at.st_ino, removed.st_ino);
    errno = 0;
    EXPECT_LT(openat(inside.folder.get(), "b.bin", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600),
              0);
    EXPECT_EQ(errno, ENOENT);
    WalkedPath folderItself;
    ASSERT_TRUE(WalkPath(fds + std::to_string(folder), true, folderItself));
    EXPECT_EQ(folderItself.name, ".");
    ASSERT_EQ(fstatat(folderItself.folder.get(), ".", &at, 0), 0);
    EXPECT_EQ(at.st_ino, removed.st_ino);

    // A walk for another process refuses what names a file only for the walker.
    errno = 0;
    EXPECT_FALSE(WalkPath(fds + std::to_string(file), true, walked, ProcLinks::kRefuse));
    EXPECT_EQ(errno, EXDEV);
  }
  EXPECT_TRUE(std::filesystem::is_empty(Path("gone (deleted)")));
  close(file);
  close(folder);
}

}  // namespace
}  // namespace vesp::platform
