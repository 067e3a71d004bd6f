/*
 * Runs FileTarget and its helpers against real files in a temporary folder, and checks the results
 * through lstat and by reading the bytes back. Each test sets up one file-system situation: a
 * fresh name, an existing file with a second hard link, symbolic links, fifos, locked files or a
 * file of another user. It then checks the status code and that nothing beyond the target was
 * touched. Contents and StatOf are the two probes the tests use, and StatOf uses lstat so that a
 * link is examined itself and not what it leads to.
 */
#include "driver_engine/create/file_target.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "driver_engine/create/testing/run_tool.h"

namespace vesp::creation {
namespace {

using testing::TempFolder;

// Reads the whole file as bytes. A path that cannot be opened gives an empty string, because the
// stream buffer then yields nothing.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// When lstat fails, exists is false and every other field is zero, so two missing paths compare
// equal field by field.
struct FileStat {
  bool exists;
  mode_t mode;
  uint64_t size;
  uint64_t allocated;
};

// st_blocks counts 512-byte units whatever the file system's block size, so 16384 blocks give an
// allocated size of 8 MiB.
FileStat StatOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {false, 0, 0, 0};
  return {true, st.st_mode, static_cast<uint64_t>(st.st_size),
          static_cast<uint64_t>(st.st_blocks) * 512};
}

// 8 MiB is large enough that a reserved file and a sparse file differ clearly: the sparse test
// allows less than kSize / 8, which is 1 MiB.
constexpr uint64_t kSize = 8 * 1024 * 1024;

// A non-sparse creation must reserve at least the full size. allocated >= kSize is what shows the
// space was taken now, not on a later write.
TEST(FileTarget, NewFileIsPrivateAndReservesItsSpace) {
  TempFolder folder;
  const std::string path = folder.File("new.twly");
  std::unique_ptr<FileTarget> target;
  ASSERT_EQ(FileTarget::CreateContainer(path, kSize, false, target), 0);
  const FileStat st = StatOf(path);
  EXPECT_TRUE(S_ISREG(st.mode));
  EXPECT_EQ(st.mode & 07777, 0600u);
  EXPECT_EQ(st.size, kSize);
  EXPECT_GE(st.allocated, kSize);
}

// Writes one 512-byte sector at offset 4096 into an 8 MiB sparse file. The full size is reported,
// but only the written part may take blocks.
TEST(FileTarget, ExpandableFileIsSparse) {
  TempFolder folder;
  const std::string path = folder.File("sparse.twly");
  std::unique_ptr<FileTarget> target;
  ASSERT_EQ(SparseFilesSupported(path), 0);
  ASSERT_EQ(FileTarget::CreateContainer(path, kSize, true, target), 0);
  // Only the first byte is 1; the rest of the array is zero-initialised.
  const uint8_t bytes[512] = {1};
  ASSERT_TRUE(target->Seek(4096));
  ASSERT_TRUE(target->Write(bytes, sizeof bytes));
  ASSERT_TRUE(target->Flush());
  const FileStat st = StatOf(path);
  EXPECT_EQ(st.size, kSize);
  EXPECT_LT(st.allocated, kSize / 8);
}

// The old file has 100000 bytes and mode 0644. After Commit the path holds a new 65536-byte file
// of mode 0600: "new!" followed by 65532 zero bytes. The second hard link still holds the 100000
// 'x' bytes, which shows the old inode was replaced and never written.
TEST(FileTarget, ReplacesARegularFileByANewPrivateOneOnlyAtCommit) {
  TempFolder folder;
  const std::string path = folder.File("old.twly");
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before chmod and link.
  std::ofstream(path) << std::string(100000, 'x');
  chmod(path.c_str(), 0644);
  // A second name of the old file shows that the old file itself is never written.
  const std::string second = folder.File("second-name");
  ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
  std::unique_ptr<FileTarget> target;
  ASSERT_EQ(FileTarget::CreateContainer(path, 65536, false, target), 0);
  const uint8_t bytes[4] = {'n', 'e', 'w', '!'};
  ASSERT_TRUE(target->Write(bytes, sizeof bytes));
  ASSERT_TRUE(target->Flush());
  EXPECT_EQ(Contents(path), std::string(100000, 'x')) << "still the old file before Commit";
  ASSERT_TRUE(target->Commit());
  // The destructor does not close fd_ here, because replacement_ owns that descriptor.
  target.reset();
  EXPECT_EQ(Contents(path), "new!" + std::string(65532, '\0'));
  EXPECT_EQ(StatOf(path).mode & 07777, 0600u);
  EXPECT_EQ(Contents(second), std::string(100000, 'x'));
  // Two entries, the path and its second name, mean no temporary file was left beside it after
  // Commit.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                          std::filesystem::directory_iterator()),
            2)
      << "nothing left beside it";
}

// Covers a target that is dropped without Commit. For an existing name the file made beside it is
// removed. For a free name the file was created and sized at once, so it stays at 65536 bytes even
// though nothing was written.
TEST(FileTarget, AReplacementThatIsNotCommittedLeavesTheOldFile) {
  TempFolder folder;
  const std::string path = folder.File("old.twly");
  std::ofstream(path) << "the old container";
  {
    std::unique_ptr<FileTarget> target;
    ASSERT_EQ(FileTarget::CreateContainer(path, 65536, false, target), 0);
    const uint8_t bytes[3] = {1, 2, 3};
    ASSERT_TRUE(target->Write(bytes, sizeof bytes));
  }
  // The target's block has ended, so its destructor ran without Commit. The old text and a single
  // directory entry show the file made beside was removed.
  EXPECT_EQ(Contents(path), "the old container");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                          std::filesystem::directory_iterator()),
            1);
  // A new name is made in place at once and stays as far as it was written.
  const std::string fresh = folder.File("fresh.twly");
  {
    std::unique_ptr<FileTarget> target;
    ASSERT_EQ(FileTarget::CreateContainer(fresh, 65536, false, target), 0);
  }
  // A file made at a free name stays after the target is destroyed, at the size given to
  // CreateContainer.
  EXPECT_EQ(StatOf(fresh).size, 65536u);
}

// One link leads to an existing file and the other dangles toward a free name. Both calls refuse
// both links with status 1. The link stays a link, the file it leads to is unchanged, and the
// dangling case shows no file is created through the link.
TEST(FileTarget, NeverFollowsALinkAtTheTarget) {
  TempFolder folder;
  const std::string victim = folder.File("victim.txt");
  std::ofstream(victim) << "somebody's data";
  const std::string toFile = folder.File("to-file.twly");
  ASSERT_EQ(symlink(victim.c_str(), toFile.c_str()), 0);
  const std::string dangling = folder.File("dangling.twly");
  const std::string elsewhere = folder.File("elsewhere.twly");
  ASSERT_EQ(symlink(elsewhere.c_str(), dangling.c_str()), 0);
  for (const std::string& path : {toFile, dangling}) {
    std::unique_ptr<FileTarget> target;
    EXPECT_EQ(FileTarget::CreateContainer(path, 65536, false, target), 1) << path;
    EXPECT_TRUE(S_ISLNK(StatOf(path).mode)) << path;
    int fd = -1;
    EXPECT_EQ(OpenExistingInPlace(path, true, fd), 1) << path;
  }
  EXPECT_EQ(Contents(victim), "somebody's data");
  EXPECT_FALSE(StatOf(elsewhere).exists) << "no file made where the link leads";
}

// Root uses setpriv to create the file as a different user and group. This checks ownership, not
// permissions: the planted file is writable by everyone, yet it is still refused.
TEST(FileTarget, AFileOfAnotherUserIsNotReused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempFolder folder;
  // A shared folder, open to everybody as /tmp is, where the other user was first.
  const std::string shared = folder.File("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  // 01777 makes the folder world-writable with the sticky bit, like /tmp, so the other user can
  // create a file in it.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  // The temporary folder must be searchable by the other user, or it could not reach the shared
  // folder inside.
  chmod(folder.path().c_str(), 0755);
  const std::string planted = shared + "/c.twly";
  auto made = testing::RunTool({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh",
                                "-c", "umask 0; printf planted > '" + planted + "'"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  struct stat before {};
  ASSERT_EQ(lstat(planted.c_str(), &before), 0);
  ASSERT_EQ(before.st_uid, 65534u);
  ASSERT_EQ(before.st_mode & 0777, 0666u);
  std::unique_ptr<FileTarget> target;
  // Refusal must leave out untouched and the planted bytes unchanged.
  EXPECT_EQ(FileTarget::CreateContainer(planted, 65536, false, target), kStatusAccessDenied);
  EXPECT_EQ(target, nullptr);
  EXPECT_EQ(Contents(planted), "planted");
  int fd = -1;
  EXPECT_EQ(OpenExistingInPlace(planted, true, fd), kStatusAccessDenied);
  // With ownedOnly false the ownership check is dropped, so the same file opens. The descriptor is
  // the caller's to close.
  ASSERT_EQ(OpenExistingInPlace(planted, false, fd), 0) << "unless the caller allows it";
  close(fd);
}

// Each path must be refused with status 1 by CreateContainer and by OpenExisting. Its lstat data
// must not change, so a refusal never creates, truncates or re-modes anything. The cases are a
// folder, two fifos (with and without a reader), a character device, a file under a shared flock,
// a file under a record lock held by another process, and a name inside missing folders.
TEST(FileTarget, RefusesAnythingButAnUnlockedRegularFile) {
  TempFolder folder;
  const std::string dir = folder.File("dir");
  mkdir(dir.c_str(), 0700);
  const std::string fifo = folder.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string fifoWithReader = folder.File("fifo2");
  ASSERT_EQ(mkfifo(fifoWithReader.c_str(), 0600), 0);
  const int reader = open(fifoWithReader.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::string flocked = folder.File("flocked.twly");
  std::ofstream(flocked) << "open container";
  const int flockHolder = open(flocked.c_str(), O_RDONLY);
  // flock locks belong to an open file description. A shared lock held through this descriptor
  // therefore conflicts with an exclusive lock taken through a separate open, even in the same
  // process.
  ASSERT_EQ(flock(flockHolder, LOCK_SH), 0);
  const std::string recordLocked = folder.File("locked.twly");
  std::ofstream(recordLocked) << "open container";
  // Record locks belong to a process (and any close in it drops them), so another
  // process holds this one until the test lets it go.
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  const pid_t holder = fork();
  // The child takes a read lock over the whole file, since l_len 0 runs to the end. It reports
  // through fromChild and then blocks until the parent closes toChild. _exit skips the copied test
  // framework's exit handlers.
  if (holder == 0) {
    // The child must drop its own copy of the write end. Otherwise its read would never see end of
    // file, and it would never exit.
    close(toChild[1]);
    const int fd = open(recordLocked.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    const char ok = fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
    (void)!write(fromChild[1], &ok, 1);
    char wait;
    (void)!read(toChild[0], &wait, 1);
    _exit(0);
  }
  close(toChild[0]);
  char locked = 0;
  // Waits for the child's report, so the refusals below run while the record lock is held.
  ASSERT_EQ(read(fromChild[0], &locked, 1), 1);
  ASSERT_EQ(locked, 'y');

  const std::string targets[] = {dir,
                                 fifo,
                                 fifoWithReader,
                                 "/dev/null",
                                 flocked,
                                 recordLocked,
                                 folder.File("missing/dir/new.twly")};
  for (const std::string& path : targets) {
    const FileStat before = StatOf(path);
    std::unique_ptr<FileTarget> target;
    EXPECT_EQ(FileTarget::CreateContainer(path, 65536, false, target), 1) << path;
    EXPECT_EQ(target, nullptr) << path;
    // For the name in missing folders, exists stays false before and after, so no folders or file
    // were made.
    const FileStat after = StatOf(path);
    EXPECT_EQ(after.exists, before.exists) << path;
    EXPECT_EQ(after.mode, before.mode) << path;
    EXPECT_EQ(after.size, before.size) << path;
    // OpenExisting follows links, unlike CreateContainer, but none of these paths is a regular
    // file it may lock. So it refuses each one with the same status.
    EXPECT_EQ(FileTarget::OpenExisting(path, target), 1) << path;
  }
  EXPECT_EQ(Contents(flocked), "open container");
  EXPECT_EQ(Contents(recordLocked), "open container");
  close(reader);
  close(flockHolder);
  // Closing the last write end makes the child's read return 0. The child then exits and its lock
  // goes; waitpid reaps it.
  close(toChild[1]);
  waitpid(holder, nullptr, 0);
  close(fromChild[0]);
  close(fromChild[1]);
}

// Opening an existing file keeps its 4096 bytes and size. Writing "xy" at offset 10 changes only
// bytes 10 and 11. A missing name is refused with status 1 and is not created.
TEST(FileTarget, OpenExistingKeepsTheSizeAndWritesInPlace) {
  TempFolder folder;
  const std::string path = folder.File("c.twly");
  std::ofstream(path) << std::string(4096, 'a');
  std::unique_ptr<FileTarget> target;
  ASSERT_EQ(FileTarget::OpenExisting(path, target), 0);
  const uint8_t b[2] = {'x', 'y'};
  ASSERT_TRUE(target->Seek(10));
  ASSERT_TRUE(target->Write(b, 2));
  ASSERT_TRUE(target->Flush());
  target.reset();
  std::string expected(4096, 'a');
  expected[10] = 'x';
  expected[11] = 'y';
  EXPECT_EQ(Contents(path), expected);
  EXPECT_EQ(FileTarget::OpenExisting(folder.File("absent"), target), 1);
  EXPECT_FALSE(StatOf(folder.File("absent")).exists);
}

// A missing folder makes statfs fail, which gives 1. A name without a slash is examined as the
// current folder ".", and the expectation of 0 depends on that folder not being FAT or exFAT. A
// name with the device prefix gives 93 before any file system is asked.
TEST(FileTarget, SparseSupportNeedsAnExaminableFolder) {
  EXPECT_EQ(SparseFilesSupported("/nonexistent-folder-of-vesp/x.twly"), 1);
  EXPECT_EQ(SparseFilesSupported("relative-name.twly"), 0);
  EXPECT_EQ(SparseFilesSupported("\\Device\\HarddiskVolume3"), 93);
}

}  // namespace
}  // namespace vesp::creation
