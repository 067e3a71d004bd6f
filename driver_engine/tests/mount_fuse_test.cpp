// Containers mounted through the real stand-in and FUSE, used by ordinary programs (ls,
// cat, cp, dd, truncate) and checked afterwards with fsck.fat, mtools and the driverless
// engine's own reading of the container.
//
// Every test unmounts in its teardown, also when it fails; a watchdog kills the stand-in
// and detaches every mount under the test's folder when a test runs too long, so nothing
// can hang on a mount or stay behind.
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/protocol/mounted_drives.h"
#include "driver_engine/protocol/record_path.h"
#include "driver_engine/testing/mounting_test.h"
#include "driver_engine/testing/test_environment.h"
#include "raw_engine/fat/fat_file.h"
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/volume_ops.h"
#include "raw_engine/source/file_source.h"

// environ is handed to posix_spawnp so the tracer inherits this process's environment, including
// PATH.
extern char** environ;

namespace vesp::driver {
namespace {

using testing::BinaryDir;
using testing::Errno;
using testing::FreeBlocks;
using testing::MountsUnder;
using testing::PathExists;
using testing::RandomBytes;
using testing::ReadFile;
using testing::RunBounded;
using testing::StandIn;
using testing::TempEnvironment;
using testing::Tool;
using testing::WriteFile;

// Passed to MountingTest as its watchdog limit for each test.
constexpr int kWatchdogSeconds = 90;
// This password both builds the containers and mounts them; it is split so the 'e' is not taken
// into the \xDF escape.
const char kPassword[] =
    "Gr\xF6\xDF"
    "e mount";

// A file of the volume read through the driverless engine's own container source.
std::string ReadThroughEngine(const std::string& container, const std::u16string& path) {
  auto source = std::make_unique<VespRawDetail::CVespVolumeFileSource>(container.c_str(), kPassword,
                                                                       true, 0, 0);
  // Failures come back as marked strings instead of assertions, so a mismatch message names the
  // step that failed; "<missing>" is also compared for on purpose.
  if (!source->IsOpen()) return "<container does not open>";
  auto volume = VespRawDetail::MountFatVolume(source.get());
  if (!volume) return "<volume does not mount>";
  auto file = VespRawDetail::OpenFileStream(*volume, path, 0);
  if (!file) return "<missing>";
  std::string bytes(file->GetSize(), '\0');
  // Read returns the count it actually read, and resizing to that count makes a short read show up
  // as a mismatch instead of trailing zeros.
  uint32_t done = file->Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
  bytes.resize(done);
  return bytes;
}

class MountFuseTest : public testing::MountingTest {
 protected:
  MountFuseTest() : MountingTest(kWatchdogSeconds) {}

  void SetUp() override {
    MountingTest::SetUp();
    // When the base setup is not ready, no images or containers are built; the test body then
    // depends on MountingTest's own handling.
    if (!Ready()) return;
    image_ = environment_.Path("plain.img");
    container_ = environment_.Path("drive.twly");
    // 32 MiB FAT16 with long names, a folder tree and a larger file.
    ASSERT_EQ(RunBounded({Tool("mkfs.fat"), "-C", "-F", "16", "-n", "VESPTEST", image_, "32768"}),
              0);
    WriteFile(environment_.Path("hello.txt"), "hello through the mount\n");
    WriteFile(environment_.Path("Gr\xC3\xB6\xC3\x9F"
                                "e und L\xC3\xA4nge.txt"),
              "umlauts\n");
    // Seed 1 is reused by WritesThroughTheMountReachTheContainer to regenerate the same 300000
    // bytes and check the truncated file.
    WriteFile(environment_.Path("nested.bin"), RandomBytes(300000, 1));
    ASSERT_EQ(RunBounded({Tool("mmd"), "-i", image_, "::/sub", "::/sub/deeper"}), 0);
    ASSERT_EQ(
        RunBounded({Tool("mcopy"), "-i", image_, environment_.Path("hello.txt"), "::/HELLO.TXT"}),
        0);
    ASSERT_EQ(RunBounded({Tool("mcopy"), "-i", image_,
                          environment_.Path("Gr\xC3\xB6\xC3\x9F"
                                            "e und L\xC3\xA4nge.txt"),
                          "::/"}),
              0);
    ASSERT_EQ(RunBounded({Tool("mcopy"), "-i", image_, environment_.Path("nested.bin"),
                          "::/sub/deeper/nested.bin"}),
              0);
    // Encrypts the plain image into drive.twly under kPassword; image_ stays unencrypted as the
    // mtools reference.
    ASSERT_TRUE(testing::MakeContainer(image_, container_, kPassword));
  }

  // The option is copied into a local so its address can be passed; 1 gives the read-only mount
  // used in AReadOnlyMountChangesNothing.
  int32_t MountE(int32_t option = 0) { return Mount("E", container_.c_str(), &option, kPassword); }

  // The container decrypted back into a plain image (for fsck.fat and mtools).
  std::string Extract() {
    // The output name is fixed; WritesThroughTheMountReachTheContainer runs mtype on extracted.img
    // after ExpectCleanVolume has produced it.
    std::string out = environment_.Path("extracted.img");
    EXPECT_TRUE(testing::ExtractContainer(container_, kPassword, out));
    return out;
  }

  void ExpectCleanVolume() {
    std::string image = Extract();
    std::string report;
    // fsck.fat -n only checks and never repairs, so a nonzero status means the mounted writes left
    // the FAT inconsistent; the report is printed on failure.
    EXPECT_EQ(RunBounded({Tool("fsck.fat"), "-n", image}, 60, &report), 0) << report;
  }

  std::string image_;
  std::string container_;
};

TEST_F(MountFuseTest, OrdinaryProgramsListReadAndCopyTheVolume) {
  ASSERT_EQ(MountE(), 0);
  std::string listing;
  // The listing must match exactly, including "." and "..", so an extra or missing entry on the
  // mount fails here.
  ASSERT_EQ(RunBounded({"ls", "-1a", Drive('E')}, 60, &listing), 0);
  EXPECT_EQ(listing,
            ".\n..\nGr\xC3\xB6\xC3\x9F"
            "e und L\xC3\xA4nge.txt\nHELLO.TXT\nsub\n");
  std::string text;
  ASSERT_EQ(RunBounded({"cat", Drive('E') + "/HELLO.TXT"}, 60, &text), 0);
  EXPECT_EQ(text, "hello through the mount\n");
  struct stat info {};
  ASSERT_EQ(stat((Drive('E') + "/sub/deeper/nested.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 300000);
  // Files on the mount show mode 0600 and the effective user of the test.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, geteuid());

  // cp -r from the mount equals what mtools takes out of the plain image.
  std::string fromMount = environment_.Path("from-mount");
  std::string fromImage = environment_.Path("from-image");
  ASSERT_EQ(RunBounded({"cp", "-r", Drive('E'), fromMount}), 0);
  ASSERT_EQ(mkdir(fromImage.c_str(), 0700), 0);
  // mcopy takes the same tree out of the plain image without the mount, giving an independent
  // reference for diff -r.
  ASSERT_EQ(RunBounded({Tool("mcopy"), "-s", "-n", "-i", image_, "::/*", fromImage}), 0);
  std::string differences;
  EXPECT_EQ(RunBounded({"diff", "-r", fromMount, fromImage}, 60, &differences), 0) << differences;
}

TEST_F(MountFuseTest, WritesThroughTheMountReachTheContainer) {
  ASSERT_EQ(MountE(), 0);
  // 3 MiB plus 123 bytes, so the copy ends partway into a cluster.
  std::string big = RandomBytes(3 * 1024 * 1024 + 123, 2);
  WriteFile(environment_.Path("big.bin"), big);
  std::string e = Drive('E');
  ASSERT_EQ(RunBounded({"cp", environment_.Path("big.bin"), e + "/sub/big copy.bin"}), 0);
  ASSERT_EQ(RunBounded({"mkdir", "-p", e + "/new folder/inner"}), 0);
  ASSERT_EQ(RunBounded({"mv", e + "/HELLO.TXT", e + "/new folder/inner/renamed.txt"}), 0);
  ASSERT_EQ(RunBounded({"rm", e + "/Gr\xC3\xB6\xC3\x9F"
                                  "e und L\xC3\xA4nge.txt"}),
            0);
  ASSERT_EQ(RunBounded({"truncate", "-s", "1000", e + "/sub/deeper/nested.bin"}), 0);
  // With bs=4096, seek=10 and count=2 dd writes 8192 bytes at offset 40960, leaving a 40960-byte
  // gap that must read back as zeros.
  ASSERT_EQ(RunBounded({"dd", "if=" + environment_.Path("big.bin"), "of=" + e + "/sparse.bin",
                        "bs=4096", "count=2", "seek=10", "status=none"}),
            0);
  // rmdir exits with 1 because sub still holds deeper.
  ASSERT_EQ(RunBounded({"rmdir", e + "/sub"}), 1) << "a folder that is not empty stays";
  std::string listing;
  ASSERT_EQ(RunBounded({"ls", "-1", e}, 60, &listing), 0);
  // HELLO.TXT was moved away and the non-ASCII name removed, leaving exactly these three entries
  // at the root.
  EXPECT_EQ(listing, "new folder\nsparse.bin\nsub\n");
  const int32_t force = 0;
  ASSERT_EQ(UnMount("E", &force), 0);
  // After a successful unmount no mount may remain under the test's folder.
  EXPECT_TRUE(MountsUnder(environment_.root()).empty());

  // This also writes extracted.img, which the mtype check further down reads.
  ExpectCleanVolume();
  EXPECT_EQ(ReadThroughEngine(container_, u"sub\\big copy.bin"), big);
  EXPECT_EQ(ReadThroughEngine(container_, u"new folder\\inner\\renamed.txt"),
            "hello through the mount\n");
  EXPECT_EQ(ReadThroughEngine(container_, u"sub\\deeper\\nested.bin"),
            RandomBytes(300000, 1).substr(0, 1000));
  EXPECT_EQ(ReadThroughEngine(container_, u"sparse.bin"),
            std::string(40960, '\0') + big.substr(0, 8192));
  EXPECT_EQ(ReadThroughEngine(container_, u"HELLO.TXT"), "<missing>");
  std::string typed;
  ASSERT_EQ(RunBounded({Tool("mtype"), "-i", environment_.Path("extracted.img"),
                        "::/new folder/inner/renamed.txt"},
                       60, &typed),
            0);
  EXPECT_EQ(typed, "hello through the mount\n");
}

// The syncs of the container file the stand-in makes while `work` runs, as strace counts
// them (-1 when strace could not watch the stand-in).
int ContainerSyncsDuring(pid_t standIn, const std::string& folder,
                         const std::function<void()>& work) {
  const std::string log = folder + "/syncs.log";
  const std::string messages = folder + "/strace.err";
  const std::string pid = std::to_string(standIn);
  std::vector<std::string> words = {
      "timeout", "120", Tool("strace"), "-f", "-e", "trace=fsync,fdatasync", "-o", log, "-p", pid};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The spawned process's fd 2 goes to a truncated messages file, where strace's attach notice is
  // looked for below.
  posix_spawn_file_actions_addopen(&actions, 2, messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t tracer = -1;
  // posix_spawnp searches PATH for timeout and returns an error number, not -1, so any nonzero
  // value means nothing was started.
  const int spawned = posix_spawnp(&tracer, "timeout", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  // Ready once it says it holds the stand-in ("attached", or "attached with N threads"
  // once it holds all of them).
  bool attached = false;
  // Polls every 20 ms for up to 60 s; work that ran before the attach would make syncs the count
  // cannot see.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !attached && std::chrono::steady_clock::now() < until;) {
    attached = ReadFile(messages).find("attached") != std::string::npos;
    if (!attached) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (attached) work();
  // The tracer is interrupted and reaped even when it never attached, so no tracer outlives the
  // test; waitpid returns only after it has ended, before the log is read.
  kill(tracer, SIGINT);
  int status = 0;
  waitpid(tracer, &status, 0);
  if (!attached) return -1;
  int syncs = 0;
  std::istringstream lines(ReadFile(log));
  for (std::string line; std::getline(lines, line);) {
    // "sync(" matches both fsync( and fdatasync(, and "= 0" keeps only the calls that succeeded; a
    // line such as fdatasync(9) = 0 counts once.
    if (line.find("sync(") != std::string::npos && line.find("= 0") != std::string::npos) ++syncs;
  }
  return syncs;
}

TEST_F(MountFuseTest, SyncingAFolderSyncsTheContainer) {
  ASSERT_EQ(MountE(), 0);
  const std::string sub = Drive('E') + "/sub";
  // An ASSERT inside the lambda returns only from the lambda, so ContainerSyncsDuring still stops
  // the tracer when the rename fails.
  const int syncs = ContainerSyncsDuring(standIn_->pid(), environment_.root(), [&] {
    // Rename, then sync the folder: what makes a rename durable.
    ASSERT_EQ(rename((Drive('E') + "/HELLO.TXT").c_str(), (sub + "/hello.txt").c_str()), 0);
    const int folder = open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_EQ(fsync(folder), 0);
    EXPECT_EQ(fdatasync(folder), 0);
    close(folder);
  });
  // One fsync plus one fdatasync on the folder must produce exactly two successful container
  // syncs; -1 from an unusable tracer also fails here.
  EXPECT_EQ(syncs, 2) << "one sync of the container for each sync of the folder";
  const int32_t force = 0;
  ASSERT_EQ(UnMount("E", &force), 0);
  ExpectCleanVolume();
}

TEST_F(MountFuseTest, SeveralOpensOfOneFileShareItsSizeAndChain) {
  ASSERT_EQ(MountE(), 0);
  std::string path = Drive('E') + "/shared.bin";
  // The writer and reader are separate opens of one file, and each is expected to see what the
  // other does.
  int writer = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(writer, 0);
  int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string first = RandomBytes(12288, 3);
  // 12288 bytes is three 4096-byte blocks.
  ASSERT_EQ(write(writer, first.data(), first.size()), 12288);
  // Another program empties the file and goes; the writer goes on where it was.
  int truncating = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(truncating, 0);
  close(truncating);
  std::string second = RandomBytes(12288, 4);
  // After another open's O_TRUNC, the writer's pwrite at 0 must land in the same emptied file, not
  // a stale chain.
  ASSERT_EQ(pwrite(writer, second.data(), second.size(), 0), 12288);
  std::string seen(12288, '\0');
  ASSERT_EQ(pread(reader, seen.data(), seen.size(), 0), 12288);
  // The reader, opened before the truncation, sees the second data, so all three opens share one
  // size and cluster chain.
  EXPECT_EQ(seen, second);
  close(writer);
  close(reader);
  const int32_t force = 0;
  ASSERT_EQ(UnMount("E", &force), 0);
  ExpectCleanVolume();
  // Only the second data reaches the container; nothing of the first survives the truncation.
  EXPECT_EQ(ReadThroughEngine(container_, u"shared.bin"), second);
}

TEST_F(MountFuseTest, AnOpenFileKeepsTheDriveBusyUntilForced) {
  ASSERT_EQ(MountE(), 0);
  std::string path = Drive('E') + "/HELLO.TXT";
  int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const int32_t noForce = 0;
  auto start = std::chrono::steady_clock::now();
  // An open file makes an unforced unmount answer 7 after its retries, and the mount stays in
  // place.
  EXPECT_EQ(UnMount("E", &noForce), 7);
  // At least 1000 ms: ten retries at 100 ms, as the mock-driver test shows with eleven requests.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000))
      << "ten retries 100 ms apart";
  EXPECT_EQ(MountsUnder(environment_.root()).size(), 1u);
  close(held);
  // Once the file is closed, the same unforced unmount succeeds at once.
  EXPECT_EQ(UnMount("E", &noForce), 0);
  EXPECT_TRUE(MountsUnder(environment_.root()).empty());

  // Forced: the folder is free at once; the open file still reads until it is closed.
  ASSERT_EQ(MountE(), 0);
  held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const int32_t force = 1;
  // A forced unmount returns 0 and detaches the folder while the file is still open.
  EXPECT_EQ(UnMount("E", &force), 0);
  EXPECT_TRUE(MountsUnder(environment_.root()).empty());
  char bytes[5] = {};
  EXPECT_EQ(pread(held, bytes, 5, 0), 5);
  // The held descriptor still reads the first five bytes of "hello through the mount\n".
  EXPECT_EQ(std::string(bytes, 5), "hello");
  close(held);
  // Once the last file is closed the container is free for the next mount.
  EXPECT_TRUE(testing::WaitUntil([&] {
    if (MountE() != 0) return false;
    return true;
  }));
  EXPECT_EQ(UnMount("E", &force), 0);
  // A second unmount of E returns 6 because nothing is mounted there.
  EXPECT_EQ(UnMount("E", &force), 6) << "nothing is mounted there any more";
}

TEST_F(MountFuseTest, AReadOnlyMountChangesNothing) {
  // The whole container is read into memory so it can be compared byte for byte after the
  // read-only mount.
  std::string before = ReadFile(container_);
  ASSERT_EQ(MountE(1), 0);
  std::string text;
  ASSERT_EQ(RunBounded({"cat", Drive('E') + "/HELLO.TXT"}, 60, &text), 0);
  EXPECT_EQ(text, "hello through the mount\n");
  // Option 1 mounts read-only: creating and removing files both fail, while reading works.
  EXPECT_NE(RunBounded({"touch", Drive('E') + "/new.txt"}), 0);
  EXPECT_NE(RunBounded({"rm", "-f", Drive('E') + "/HELLO.TXT"}), 0);
  const int32_t force = 0;
  ASSERT_EQ(UnMount("E", &force), 0);
  // EXPECT_TRUE over the comparison keeps a failure from printing both container-sized strings.
  EXPECT_TRUE(ReadFile(container_) == before) << "the container's bytes are unchanged";
}

TEST_F(MountFuseTest, RefusedMounts) {
  int32_t option = 0;
  // A wrong password returns 3 and a missing container 6, both before E is taken.
  EXPECT_EQ(Mount("E", container_.c_str(), &option, "wrong"), 3);
  EXPECT_EQ(Mount("E", environment_.Path("none.twly").c_str(), &option, kPassword), 6);
  ASSERT_EQ(MountE(), 0);
  // Mounting E again returns 32, and so does mounting the same container under F, even through a
  // symlink, so the check goes by the file and not its name.
  EXPECT_EQ(MountE(), 32) << "the letter is taken";
  EXPECT_EQ(Mount("F", container_.c_str(), &option, kPassword), 32) << "the container is mounted";
  std::string link = environment_.Path("same.twly");
  ASSERT_EQ(symlink(container_.c_str(), link.c_str()), 0);
  EXPECT_EQ(Mount("F", link.c_str(), &option, kPassword), 32) << "under another name too";
  const int32_t force = 0;
  ASSERT_EQ(UnMount("E", &force), 0);

  // Another process writes to the container: no mount beside it.
  int holder = open(container_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // l_start and l_len stay zero, so the open-file-description lock covers the whole file, however
  // large it grows.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &lock), 0);
  // While another descriptor holds a write lock, both read-write and read-only mounts return 55
  // and nothing is mounted.
  EXPECT_EQ(MountE(), 55);
  EXPECT_EQ(MountE(1), 55);
  // Closing the only descriptor of that open file description releases the OFD lock.
  close(holder);
  EXPECT_TRUE(MountsUnder(environment_.root()).empty());

  // The drive's folder is never followed when it is a link.
  std::string elsewhere = environment_.Path("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  // G's mount folder is made a symlink to another directory; the mount returns -99 and nothing is
  // mounted at either place.
  ASSERT_EQ(symlink(elsewhere.c_str(), Drive('G').c_str()), 0);
  EXPECT_EQ(Mount("G", container_.c_str(), &option, kPassword), -99);
  EXPECT_TRUE(MountsUnder(environment_.root()).empty());
}

TEST_F(MountFuseTest, TheMountedDrivesList) {
  std::string second = environment_.Path("second.twly");
  ASSERT_TRUE(testing::MakeContainer(image_, second, kPassword));
  ASSERT_EQ(MountE(), 0);
  int32_t option = 1;
  // The lower-case "g" is accepted, and option 1 mounts this second container read-only.
  ASSERT_EQ(Mount("g", second.c_str(), &option, kPassword), 0);
  protocol::MountedDrivesList list{};
  ASSERT_EQ(GetMountedDrives(&list), 0);
  // Bit n stands for drive index n: E is 4 and G is 6, so the mask is 16 | 64 = 80.
  EXPECT_EQ(+list.mountedMask, (1u << 4) | (1u << 6));
  EXPECT_EQ(protocol::DecodeRecordPath(list.containerPath[4]), container_);
  EXPECT_EQ(protocol::DecodeRecordPath(list.containerPath[6]), second);
  // An unused slot, F at index 5, decodes to an empty path.
  EXPECT_EQ(protocol::DecodeRecordPath(list.containerPath[5]), "");
  const int32_t force = 0;
  EXPECT_EQ(UnMount("G", &force), 0);
  ASSERT_EQ(GetMountedDrives(&list), 0);
  // After G is unmounted only E's bit, 16, remains.
  EXPECT_EQ(+list.mountedMask, 1u << 4);
  EXPECT_EQ(KillDriverPasswordCache(), 0);
}

TEST_F(MountFuseTest, SigtermLeavesNoMountAndKeepsWhatWasWritten) {
  ASSERT_EQ(MountE(), 0);
  std::string data = RandomBytes(200000, 5);
  WriteFile(environment_.Path("data.bin"), data);
  ASSERT_EQ(RunBounded({"cp", environment_.Path("data.bin"), Drive('E') + "/data.bin"}), 0);
  int held = open((Drive('E') + "/HELLO.TXT").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // Stop returns 0 and detaches the mount even while HELLO.TXT is held open.
  EXPECT_EQ(standIn_->Stop(), 0);
  EXPECT_TRUE(MountsUnder(environment_.root()).empty());
  close(held);
  ExpectCleanVolume();
  // Data copied in before the stop survives in the container, and the volume passes fsck.
  EXPECT_EQ(ReadThroughEngine(container_, u"data.bin"), data);
}

// A container the file system keeps compressed is refused before anything is mounted.
// Where the file system cannot mark a file compressed (overlayfs, tmpfs) there is nothing
// to try.
TEST_F(MountFuseTest, ACompressedContainerIsRefusedWith9) {
  const int fd = open(container_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  // The comma expression sets FS_COMPR_FL in flags before SETFLAGS. Reading the flags back
  // confirms the file system really keeps the mark, not only that the call was accepted.
  const bool marked = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                      (flags |= FS_COMPR_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) &&
                      ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_COMPR_FL) != 0;
  if (!marked) {
    close(fd);
    GTEST_SKIP() << "this file system cannot mark a file compressed (chattr +c)";
  }
  // With the mark in place, both read-write and read-only mounts return 9 and leave nothing
  // mounted.
  EXPECT_EQ(MountE(), 9);
  EXPECT_EQ(MountE(1), 9);
  EXPECT_TRUE(MountsUnder(environment_.root()).empty());
  flags &= ~FS_COMPR_FL;
  // After the mark is cleared, the same container mounts normally, so the refusal is tied to the
  // flag; the final mount is left for teardown to unmount.
  EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
  close(fd);
  ASSERT_EQ(MountE(), 0);
}

// A mounted FAT drive holds no sparse file: the drive test says so, and an expandable
// container is not created on it, while a fixed one is.
TEST_F(MountFuseTest, AFatDriveTakesNoExpandableContainer) {
  ASSERT_EQ(MountE(), 0);
  const std::string target = Drive('E') + "/inner.twly";
  // The expandable-support check on a path inside the mounted FAT drive returns -99.
  EXPECT_EQ(TWLDoesDriveSupportExpandable(target.c_str()), -99);
  uint64_t sizeKB = 1024;
  const int32_t expandable = 1, fixed = 0;
  // Asking for a 1024 KiB expandable container there returns 8100 and leaves no file behind.
  EXPECT_EQ(CreateNewVolumeQuick(target.c_str(), "pw", &sizeKB, nullptr, TWL_CIPHER_AES256_XTS,
                                 &expandable, 0, 0, 0, 0, 0, 0),
            8100);
  struct stat st {};
  EXPECT_NE(stat(target.c_str(), &st), 0) << "nothing is left of the refused container";
  // The same request as a fixed container succeeds and creates a file of at least 1024 KiB.
  EXPECT_EQ(CreateNewVolumeQuick(target.c_str(), "pw", &sizeKB, nullptr, TWL_CIPHER_AES256_XTS,
                                 &fixed, 0, 0, 0, 0, 0, 0),
            0);
  EXPECT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_GE(st.st_size, 1024 * 1024);
  const int32_t force = 0;
  ASSERT_EQ(UnMount("E", &force), 0);
  ExpectCleanVolume();
}

// ---- What ordinary programs expect of a local file system, one case per row ----

// A small container of its own per case (mkfs.fat arguments, size in KiB), mounted as F.
struct PosixCase {
  // Also the instance name, so it must be a valid, unique GoogleTest name.
  const char* name;
  // These arguments are inserted between "mkfs.fat -C" and the image path and size.
  std::vector<std::string> format;
  int kib;
  // Receives F's mount folder and runs with the volume mounted.
  std::function<void(const std::string& drive)> run;
};

std::string Listing(const std::string& folder) {
  std::string listing;
  // The EXPECT records a failing ls, but the output is returned anyway so the caller's comparison
  // still reports it.
  EXPECT_EQ(RunBounded({"ls", "-1a", folder}, 60, &listing), 0);
  return listing;
}

const std::vector<PosixCase>& PosixCases() {
  // A function-local static is built once on first use; both the instantiation below and each test
  // index into this same vector.
  static const std::vector<PosixCase> cases = {
      {"WriteFailsWithNoSpaceOnceTheVolumeIsFull",
       {"-F", "12"},
       2048,
       [](const std::string& drive) {
         int fd = open((drive + "/fill.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         uint64_t written = 0;
         // 2 MiB hold at most 32 chunks.
         const int error = testing::WriteUntilFull(fd, RandomBytes(64 * 1024, 9), 64, &written);
         EXPECT_EQ(Errno(error), Errno(ENOSPC)) << "write itself says so";
         EXPECT_GT(written, 1024u * 1024u);
         struct stat info {};
         ASSERT_EQ(fstat(fd, &info), 0);
         // The file's size equals exactly the bytes reported written, so a failed chunk leaves no
         // partial growth behind.
         EXPECT_EQ(static_cast<uint64_t>(info.st_size), written);
         EXPECT_EQ(close(fd), 0);
         // Zero free blocks means the writes used the last cluster.
         EXPECT_EQ(FreeBlocks(drive), 0u);
         // A gap that cannot be filled fails at once, before it fills anything.
         fd = open((drive + "/gap.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         // 100 << 20 is 104857600 bytes, far past a 2 MiB volume, so both the write and the
         // truncate must fail with ENOSPC.
         EXPECT_FAILS_WITH(pwrite(fd, "x", 1, 100 << 20), ENOSPC);
         EXPECT_FAILS_WITH(ftruncate(fd, 100 << 20), ENOSPC);
         close(fd);
         // Room again once the file is gone.
         ASSERT_EQ(unlink((drive + "/fill.bin").c_str()), 0);
         // Unlinking the only open-free file gives its clusters back at once.
         EXPECT_GT(FreeBlocks(drive), 0u);
       }},
      {"TheLargestFileEndsAtFourGibibytesLessOne",
       {"-F", "16", "-s", "1"},
       8192,
       [](const std::string& drive) {
         int fd = open((drive + "/big.bin").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         // One byte at 0xFFFFFFFF would end at 2^32, one past the largest size 2^32 - 1, so
         // nothing fits and the call fails with EFBIG; writing at or truncating to 2^32 fails the
         // same way.
         EXPECT_FAILS_WITH(pwrite(fd, "x", 1, 0xFFFFFFFFll), EFBIG);
         EXPECT_FAILS_WITH(pwrite(fd, "x", 1, 0x100000000ll), EFBIG);
         EXPECT_FAILS_WITH(ftruncate(fd, 0x100000000ll), EFBIG);
         // Within the limit but beyond the volume: no space, nothing written.
         EXPECT_FAILS_WITH(ftruncate(fd, 0xFFFFFFFFll), ENOSPC);
         // The first of the two bytes at 0xFFFFFFFE lies within the limit, so the failure is
         // ENOSPC and not EFBIG.
         EXPECT_FAILS_WITH(pwrite(fd, "xy", 2, 0xFFFFFFFEll), ENOSPC);
         struct stat info {};
         ASSERT_EQ(fstat(fd, &info), 0);
         // After all the failed calls the size is still 0.
         EXPECT_EQ(info.st_size, 0);
         EXPECT_EQ(close(fd), 0);
       }},
      {"LinksAndSpecialFilesAreRefusedAsVfatRefusesThem",
       {"-F", "16", "-s", "1"},
       4096,
       [](const std::string& drive) {
         const std::string file = drive + "/plain.txt";
         WriteFile(file, "x");
         // Symlinks, hard links, FIFOs and device nodes all fail with EPERM, and none of them
         // appears in the listing below.
         EXPECT_FAILS_WITH(symlink("plain.txt", (drive + "/soft").c_str()), EPERM);
         EXPECT_FAILS_WITH(link(file.c_str(), (drive + "/hard").c_str()), EPERM);
         EXPECT_FAILS_WITH(mkfifo((drive + "/fifo").c_str(), 0600), EPERM);
         EXPECT_FAILS_WITH(mknod((drive + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), EPERM);
         // A plain file made by mknod is a creation like any other.
         EXPECT_EQ(mknod((drive + "/made").c_str(), S_IFREG | 0600, 0), 0);
         EXPECT_EQ(Listing(drive), ".\n..\nmade\nplain.txt\n");
       }},
      {"RenameExchangeSwapsTwoEntriesOfOneFolder",
       {"-F", "16", "-s", "1"},
       4096,
       [](const std::string& drive) {
         // A folder of its own: its first sector holds every entry swapped below.
         const std::string x = drive + "/x";
         ASSERT_EQ(mkdir(x.c_str(), 0700), 0);
         WriteFile(x + "/a.txt", "first");
         WriteFile(x + "/b.txt", "the second");
         ASSERT_EQ(mkdir((x + "/d1").c_str(), 0700), 0);
         ASSERT_EQ(mkdir((x + "/d2").c_str(), 0700), 0);
         WriteFile(x + "/d2/inner.txt", "inner");
         struct stat a {
         }, b{};
         ASSERT_EQ(stat((x + "/a.txt").c_str(), &a), 0);
         ASSERT_EQ(stat((x + "/b.txt").c_str(), &b), 0);
         auto exchange = [](const std::string& one, const std::string& two) {
           // RENAME_EXCHANGE swaps the two names atomically; renameat2 returns -1 with errno set
           // on failure.
           return renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, two.c_str(), RENAME_EXCHANGE);
         };
         ASSERT_EQ(exchange(x + "/a.txt", x + "/b.txt"), 0);
         EXPECT_EQ(ReadFile(x + "/a.txt"), "the second");
         EXPECT_EQ(ReadFile(x + "/b.txt"), "first");
         struct stat after {};
         ASSERT_EQ(stat((x + "/b.txt").c_str(), &after), 0);
         // The entry now named b.txt has a's inode number and a's five bytes, so the inode follows
         // the file and not the name.
         EXPECT_EQ(after.st_ino, a.st_ino) << "a file keeps its inode number";
         EXPECT_EQ(after.st_size, 5);
         ASSERT_EQ(exchange(x + "/d1", x + "/d2"), 0);
         // After the folders are swapped, inner.txt is found under d1.
         EXPECT_EQ(Listing(x + "/d1"), ".\n..\ninner.txt\n");
         EXPECT_EQ(Listing(x + "/d2"), ".\n..\n");
         EXPECT_EQ(ReadFile(x + "/d1/inner.txt"), "inner");
         // Entries of two folders would need two writes: refused, nothing changes.
         WriteFile(drive + "/c.txt", "elsewhere");
         // Swapping across two folders returns EINVAL and leaves both files unchanged; a missing
         // target returns ENOENT.
         EXPECT_FAILS_WITH(exchange(x + "/a.txt", drive + "/c.txt"), EINVAL);
         EXPECT_EQ(ReadFile(x + "/a.txt"), "the second");
         EXPECT_EQ(ReadFile(drive + "/c.txt"), "elsewhere");
         EXPECT_FAILS_WITH(exchange(x + "/a.txt", x + "/missing"), ENOENT);
       }},
      {"FallocateTakesTheClustersOfItsRange",
       {"-F", "16", "-s", "1"},
       4096,
       [](const std::string& drive) {
         const uint64_t before = FreeBlocks(drive);
         const std::string path = drive + "/room.bin";
         int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         // 512-byte clusters: 100,000 bytes take 196 of them.
         ASSERT_EQ(fallocate(fd, 0, 0, 100000), 0);
         struct stat info {};
         ASSERT_EQ(fstat(fd, &info), 0);
         EXPECT_EQ(info.st_size, 100000);
         EXPECT_EQ(FreeBlocks(drive), before - 196);
         std::string zeros(100000, 'x');
         EXPECT_EQ(pread(fd, zeros.data(), zeros.size(), 0), 100000);
         // The string is pre-filled with 'x', so reading all zeros proves the allocated range
         // reads back as zeros.
         EXPECT_EQ(zeros, std::string(100000, '\0'));
         // Kept size: the clusters are taken, the size stays, and writes use them.
         ASSERT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, 50000, 150000), 0);
         ASSERT_EQ(fstat(fd, &info), 0);
         EXPECT_EQ(info.st_size, 100000);
         EXPECT_EQ(FreeBlocks(drive), before - 391);
         EXPECT_EQ(pwrite(fd, "tail", 4, 100000), 4);
         // The 4-byte write at 100000 lands in an already reserved cluster, so the free count does
         // not change.
         EXPECT_EQ(FreeBlocks(drive), before - 391);
         // Punching a hole is not supported, and allocating 64 MiB on a 4 MiB volume returns
         // ENOSPC.
         EXPECT_FAILS_WITH(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 512),
                           EOPNOTSUPP);
         EXPECT_FAILS_WITH(fallocate(fd, 0, 0, 64 << 20), ENOSPC);
         // As vfat counts them: every cluster the file holds, those beyond its size too.
         ASSERT_EQ(fstat(fd, &info), 0);
         EXPECT_EQ(info.st_blocks, 391);
         ASSERT_EQ(stat(path.c_str(), &info), 0);
         EXPECT_EQ(info.st_blocks, 391);
         EXPECT_EQ(close(fd), 0);
         // What the file does not hold goes back at its last close.
         EXPECT_EQ(FreeBlocks(drive), before - 196);
         ASSERT_EQ(stat(path.c_str(), &info), 0);
         EXPECT_EQ(info.st_size, 100004);
         // (Its block count is what the kernel was told last, until that times out: as on
         // vfat, which keeps such clusters until the file leaves memory.)
       }},
      {"FoldersCountTheirSubfoldersAsLinksAsVfatDoes",
       {"-F", "16", "-s", "1"},
       4096,
       [](const std::string& drive) {
         // Returns st_nlink, after recording a failed stat against the path it was given.
         auto links = [&](const std::string& relative) {
           struct stat info {};
           EXPECT_EQ(stat((drive + relative).c_str(), &info), 0) << relative;
           return info.st_nlink;
         };
         // An empty folder counts 2 links; each subfolder adds one and files add none.
         EXPECT_EQ(links("/"), 2u);
         for (const char* folder : {"/a", "/a/b", "/a/c", "/d"})
           ASSERT_EQ(mkdir((drive + folder).c_str(), 0700), 0) << folder;
         WriteFile(drive + "/a/file.txt", "files are no links");
         // The root now has a and d, giving 2 + 2 = 4, and a has b and c, also 4.
         EXPECT_EQ(links("/"), 4u);
         EXPECT_EQ(links("/a"), 4u);
         EXPECT_EQ(links("/a/b"), 2u);
         // A folder moved to another parent moves its link along (pjdfstest rename/24).
         ASSERT_EQ(rename((drive + "/a/b").c_str(), (drive + "/d/b").c_str()), 0);
         // Moving b takes one link from a (4 to 3) and adds one to d (2 to 3).
         EXPECT_EQ(links("/a"), 3u);
         EXPECT_EQ(links("/d"), 3u);
         ASSERT_EQ(rename((drive + "/a/c").c_str(), (drive + "/c").c_str()), 0);
         EXPECT_EQ(links("/"), 5u);
         EXPECT_EQ(links("/a"), 2u);
         ASSERT_EQ(rmdir((drive + "/c").c_str()), 0);
         ASSERT_EQ(rmdir((drive + "/d/b").c_str()), 0);
         EXPECT_EQ(links("/"), 4u);
         EXPECT_EQ(links("/d"), 2u);
         // The fixed root's size is its region: 512 entries of 32 bytes.
         struct stat root {};
         ASSERT_EQ(stat(drive.c_str(), &root), 0);
         // 512 entries × 32 bytes = 16384 bytes, or 32 blocks of 512 bytes.
         EXPECT_EQ(root.st_size, 512 * 32);
         EXPECT_EQ(root.st_blocks, 512 * 32 / 512);
       }},
      {"AFolderShowsTheBytesOfItsClustersAsVfatDoes",
       {"-F", "32", "-s", "1"},
       36864,
       [](const std::string& drive) {
         // Every folder must report st_blocks equal to its size in 512-byte units; the lambda
         // returns the size.
         auto bytes = [&](const std::string& relative) {
           struct stat info {};
           EXPECT_EQ(stat((drive + relative).c_str(), &info), 0) << relative;
           EXPECT_EQ(info.st_blocks, info.st_size / 512) << relative;
           return info.st_size;
         };
         // With -s 1 a cluster is 512 bytes, and the FAT32 root and a new folder each start at one
         // cluster.
         EXPECT_EQ(bytes(""), 512);
         ASSERT_EQ(mkdir((drive + "/x").c_str(), 0700), 0);
         EXPECT_EQ(bytes("/x"), 512);
         // ".", ".." and 14 names fill its cluster of 16 slots; the 15th needs a second.
         for (int i = 0; i < 14; ++i) WriteFile(drive + "/x/F" + std::to_string(i) + ".DAT", "");
         EXPECT_EQ(bytes("/x"), 512);
         WriteFile(drive + "/x/F14.DAT", "");
         EXPECT_EQ(bytes("/x"), 1024);
         // A folder never shrinks, and what it holds goes where names went.
         for (int i = 0; i < 15; ++i) unlink((drive + "/x/F" + std::to_string(i) + ".DAT").c_str());
         for (int i = 0; i < 15; ++i) WriteFile(drive + "/x/G" + std::to_string(i) + ".DAT", "");
         // After the 15 files are removed and 15 others made, the folder is still 1024 bytes,
         // showing removed slots are reused and the folder does not shrink.
         EXPECT_EQ(bytes("/x"), 1024);
         EXPECT_EQ(bytes(""), 512);
       }},
      {"AnUnlinkedFileWorksUntilItsLastCloseAndThenFreesItsClusters",
       {"-F", "16", "-s", "1"},
       8192,
       [](const std::string& drive) {
         const uint64_t before = FreeBlocks(drive);
         const std::string path = drive + "/temp.bin";
         int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         const std::string data = RandomBytes(300000, 11);
         ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
         // The free count after the 300000-byte write, which must be below the starting count.
         const uint64_t used = FreeBlocks(drive);
         EXPECT_LT(used, before);
         ASSERT_EQ(unlink(path.c_str()), 0);
         // After unlink the name is gone, while the descriptor keeps fsync, truncate, write, chmod
         // and read working.
         EXPECT_FALSE(PathExists(path));
         EXPECT_EQ(fsync(fd), 0);
         EXPECT_EQ(ftruncate(fd, 200000), 0);
         EXPECT_EQ(pwrite(fd, "tail", 4, 200000), 4);
         struct stat info {};
         ASSERT_EQ(fstat(fd, &info), 0);
         EXPECT_EQ(info.st_size, 200004);
         // An unlinked file still open reports zero links.
         EXPECT_EQ(info.st_nlink, 0u);
         EXPECT_EQ(fchmod(fd, 0400), 0);
         std::string back(200004, '\0');
         ASSERT_EQ(pread(fd, back.data(), back.size(), 0), 200004);
         // The read returns the first 200000 bytes of the old data followed by "tail".
         EXPECT_EQ(back, data.substr(0, 200000) + "tail");
         // A new file of the same name is another file.
         WriteFile(path, "new");
         EXPECT_EQ(ReadFile(path), "new");
         EXPECT_EQ(close(fd), 0);
         ASSERT_EQ(unlink(path.c_str()), 0);
         // Once the old file's last descriptor is closed and the new file unlinked, every cluster
         // is free again.
         EXPECT_EQ(FreeBlocks(drive), before) << "the clusters are free after the last close";
       }},
      {"RenamingOverAnOpenFileKeepsItsHandleWorking",
       {"-F", "16", "-s", "1"},
       8192,
       [](const std::string& drive) {
         const uint64_t before = FreeBlocks(drive);
         const std::string x = drive + "/x.txt", y = drive + "/y.txt";
         WriteFile(y, RandomBytes(100000, 12));
         int old = open(y.c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(old, 0);
         WriteFile(x, "the new y\n");
         // Renaming x over y while `old` is open must leave `old` on the replaced file.
         ASSERT_EQ(rename(x.c_str(), y.c_str()), 0);
         EXPECT_EQ(pwrite(old, "old", 3, 0), 3);
         char three[3] = {};
         EXPECT_EQ(pread(old, three, 3, 0), 3);
         EXPECT_EQ(std::string(three, 3), "old");
         EXPECT_EQ(close(old), 0);
         // After `old` is closed, the name shows only the new content, and the write through `old`
         // did not reach it.
         EXPECT_EQ(ReadFile(y), "the new y\n");
         EXPECT_FALSE(PathExists(x));
         ASSERT_EQ(unlink(y.c_str()), 0);
         // Freeing back to the starting count shows the replaced file's clusters were released
         // when `old` closed.
         EXPECT_EQ(FreeBlocks(drive), before);
         // The same by a program that saves by renaming over what it edits.
         WriteFile(y, "draft 1\n");
         // fd 3 holds the original file while a temporary is moved over it; cat must still read
         // through fd 3, and only a zero exit status from the whole script passes.
         ASSERT_EQ(RunBounded({"sh", "-c",
                               "exec 3<\"$1\"; printf 'draft 2\\n' > \"$1.tmp\" && "
                               "mv \"$1.tmp\" \"$1\" && cat <&3",
                               "sh", y}),
                   0);
         EXPECT_EQ(ReadFile(y), "draft 2\n");
       }},
      {"AChangeOfCaseRenamesAndInodesStayWithTheirEntries",
       {"-F", "16", "-s", "1"},
       8192,
       [](const std::string& drive) {
         WriteFile(drive + "/readme", "text\n");
         struct stat first {
         }, second{};
         ASSERT_EQ(stat((drive + "/readme").c_str(), &first), 0);
         // Changing only the case renames the entry in place: the listing has just README and the
         // inode number is unchanged.
         ASSERT_EQ(RunBounded({"mv", drive + "/readme", drive + "/README"}), 0);
         EXPECT_EQ(Listing(drive), ".\n..\nREADME\n");
         ASSERT_EQ(stat((drive + "/README").c_str(), &second), 0);
         EXPECT_EQ(second.st_ino, first.st_ino) << "the same file";
         ASSERT_EQ(RunBounded({"mv", drive + "/README", drive + "/ReadMe.txt"}), 0);
         ASSERT_EQ(mkdir((drive + "/dir").c_str(), 0700), 0);
         ASSERT_EQ(RunBounded({"mv", drive + "/ReadMe.txt", drive + "/dir/moved"}), 0);
         ASSERT_EQ(stat((drive + "/dir/moved").c_str(), &second), 0);
         // Moving the file into another folder keeps its inode number.
         EXPECT_EQ(second.st_ino, first.st_ino);
         EXPECT_EQ(ReadFile(drive + "/dir/moved"), "text\n");
         ASSERT_EQ(stat((drive + "/dir").c_str(), &first), 0);
         // mv -T renames dir itself to DIR instead of moving it inside a folder of that name, and
         // the folder keeps its inode number.
         ASSERT_EQ(RunBounded({"mv", "-T", drive + "/dir", drive + "/DIR"}), 0);
         ASSERT_EQ(stat((drive + "/DIR").c_str(), &second), 0);
         EXPECT_EQ(second.st_ino, first.st_ino);
       }},
      {"NamesOfUpTo255CharactersAndNoneLonger",
       {"-F", "16", "-s", "1"},
       8192,
       [](const std::string& drive) {
         // 250 characters plus ".txt1" make a name of exactly 255 characters.
         const std::string longest = drive + "/" + std::string(250, 'n') + ".txt1";
         WriteFile(longest, "fits");
         EXPECT_EQ(ReadFile(longest), "fits");
         // 254 bytes plus a two-byte escape make 256 bytes and are accepted, while 256 plain
         // characters are refused, so the limit is not counted in bytes.
         const std::string umlauts = drive + "/" + std::string(254, 'u') + "\xC3\xB6";
         WriteFile(umlauts, "fits too");
         EXPECT_EQ(ReadFile(umlauts), "fits too");
         const std::string tooLong = drive + "/" + std::string(256, 'n');
         EXPECT_FAILS_WITH(open(tooLong.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600),
                           ENAMETOOLONG);
         EXPECT_FAILS_WITH(mkdir(tooLong.c_str(), 0700), ENAMETOOLONG);
         EXPECT_FAILS_WITH(rename(longest.c_str(), tooLong.c_str()), ENAMETOOLONG);
         struct stat info {};
         // Even a lookup of the over-long name fails with ENAMETOOLONG, not ENOENT.
         EXPECT_FAILS_WITH(stat(tooLong.c_str(), &info), ENAMETOOLONG);
       }},
      {"NamesFatCannotHoldAreRefused",
       {"-F", "16", "-s", "1"},
       8192,
       [](const std::string& drive) {
         WriteFile(drive + "/ok.txt", "ok");
         for (const char* name :
              {"quo\"te", "trail.", "trail ", "a:b", "a?", "a*", "a<b", "a>b", "a|b", "a\\b", "CON",
               "con.txt", "NUL", "aux.tar.gz", "COM1", "lpt9.log", "tab\there"}) {
           SCOPED_TRACE(name);
           const std::string path = drive + "/" + name;
           // Creating, making a folder under and renaming to each name all fail with EINVAL.
           EXPECT_FAILS_WITH(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), EINVAL);
           EXPECT_FAILS_WITH(mkdir(path.c_str(), 0700), EINVAL);
           EXPECT_FAILS_WITH(rename((drive + "/ok.txt").c_str(), path.c_str()), EINVAL);
         }
         WriteFile(drive + "/ lead", "a leading space is kept");
         // A leading space is kept as part of the name and is listed before ".".
         EXPECT_EQ(Listing(drive), " lead\n.\n..\nok.txt\n");
       }},
      {"AFileCarriesTheTimeOfItsLastWriteAndKeepsATimeSetAfterIt",
       {"-F", "16", "-s", "1"},
       8192,
       [](const std::string& drive) {
         const std::string path = drive + "/stamped.txt";
         int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(write(fd, "first", 5), 5);
         // As cp -p does: the times are set on the open file after its data, before close.
         std::tm parts{};
         // A fixed local time; with tm_isdst -1, mktime decides whether daylight saving applies.
         parts.tm_year = 2010 - 1900;
         parts.tm_mon = 5;
         parts.tm_mday = 15;
         parts.tm_hour = 12;
         parts.tm_isdst = -1;
         // UTIME_OMIT leaves the access time alone, and only the modification time is set, after
         // the data and before close.
         const timespec kept[2] = {{0, UTIME_OMIT}, {mktime(&parts), 0}};
         ASSERT_EQ(futimens(fd, kept), 0);
         EXPECT_EQ(close(fd), 0);
         // Another spelling of the name is looked up anew, so the entry itself answers, not
         // what the kernel keeps of the file.
         struct stat info {};
         ASSERT_EQ(stat((drive + "/STAMPED.TXT").c_str(), &info), 0);
         // The close must not overwrite the time that was set with the time of the earlier write.
         EXPECT_EQ(info.st_mtime, kept[1].tv_sec) << "the close leaves the time that was set";
         // A later write stamps the time of that write.
         fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(write(fd, " second", 7), 7);
         ASSERT_EQ(fstat(fd, &info), 0);
         // A later write stamps the current time, within 4 seconds, both through the open
         // descriptor and after close.
         EXPECT_LE(std::llabs(static_cast<long long>(info.st_mtime - time(nullptr))), 4);
         EXPECT_EQ(close(fd), 0);
         ASSERT_EQ(stat((drive + "/Stamped.Txt").c_str(), &info), 0);
         EXPECT_LE(std::llabs(static_cast<long long>(info.st_mtime - time(nullptr))), 4);
         EXPECT_EQ(ReadFile(path), "first second");
       }},
      {"AFullFixedRootFolderHasNoSpaceForMoreEntries",
       {"-F", "16", "-s", "1", "-r", "16"},
       8192,
       [](const std::string& drive) {
         int made = 0;
         int error = 0;
         // 64 attempts are more than the 16 root slots, so creation must fail with an error, which
         // is then recorded.
         for (; made < 64; ++made) {
           std::string path = drive + "/F" + std::to_string(made);
           int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
           if (fd < 0) {
             error = errno;
             break;
           }
           close(fd);
         }
         EXPECT_EQ(Errno(error), Errno(ENOSPC));
         // The test accepts between 14 and 16 files before the root is full.
         EXPECT_GE(made, 14);
         EXPECT_LE(made, 16);
         EXPECT_FAILS_WITH(mkdir((drive + "/more").c_str(), 0700), ENOSPC);
         // A long name needs extra slots, so renaming to one also fails with ENOSPC.
         EXPECT_FAILS_WITH(rename((drive + "/F0").c_str(), (drive + "/a longer name").c_str()),
                           ENOSPC);
       }},
  };
  return cases;
}

// Inherits MountFuseTest's SetUp, so drive.twly for E is still built even though these cases use
// only F.
class MountPosixTest : public MountFuseTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(MountPosixTest, BehavesLikeALocalFileSystem) {
  const PosixCase& row = PosixCases()[GetParam()];
  std::string image = environment_.Path("posix.img");
  std::string container = environment_.Path("posix.twly");
  // For instance, the first row gives: mkfs.fat -C -F 12 posix.img 2048.
  std::vector<std::string> format = {Tool("mkfs.fat"), "-C"};
  format.insert(format.end(), row.format.begin(), row.format.end());
  format.insert(format.end(), {image, std::to_string(row.kib)});
  ASSERT_EQ(RunBounded(format), 0);
  ASSERT_TRUE(testing::MakeContainer(image, container, kPassword));
  int32_t option = 0;
  ASSERT_EQ(Mount("F", container.c_str(), &option, kPassword), 0);
  const auto start = std::chrono::steady_clock::now();
  // An ASSERT in a row returns only from its lambda, so the time check and UnmountAndCheck below
  // still run.
  row.run(Drive('F'));
  // The 60 s limit stays below the 90 s watchdog, so a slow case fails here before the watchdog
  // intervenes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60))
      << "each case takes a few seconds, also under a sanitizer";
  UnmountAndCheck("F", container, kPassword, environment_.Path("posix-out.img"));
}

// Indices cover every row, and each instance is named after its row.
INSTANTIATE_TEST_SUITE_P(Cases, MountPosixTest, ::testing::Range<size_t>(0, PosixCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(PosixCases()[info.param].name);
                         });

// The offset of the short entry named `name11` among the 32-byte slots in [from, to).
size_t FindShortEntry(const std::string& image, size_t from, size_t to, const char* name11) {
  // Steps through 32-byte slots and compares the 11-byte short name. The range must lie inside the
  // image, or compare throws out_of_range; returns npos when no slot matches.
  for (size_t at = from; at + 32 <= to; at += 32) {
    if (image.compare(at, 11, name11) == 0) return at;
  }
  return std::string::npos;
}

uint16_t Le16(const std::string& bytes, size_t at) {
  // Little-endian 16-bit value at `at`; each byte is widened as unsigned so a high bit does not
  // sign-extend.
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1])
                                                                     << 8);
}

// A crafted volume whose folder leads back to its parent: walks of the tree end, and the
// folder shows its parent's inode number.
TEST_F(MountFuseTest, AFolderLoopEndsEveryWalkOfTheTree) {
  std::string image = environment_.Path("loop.img");
  ASSERT_EQ(RunBounded({Tool("mkfs.fat"), "-C", "-F", "16", "-s", "1", image, "8192"}), 0);
  ASSERT_EQ(RunBounded({Tool("mmd"), "-i", image, "::/TOP", "::/TOP/LOOP"}), 0);
  std::string bytes = ReadFile(image);
  // Boot-sector fields at their standard FAT offsets: bytes per sector at 11, sectors per cluster
  // at 13.
  const size_t bps = Le16(bytes, 11), spc = static_cast<uint8_t>(bytes[13]);
  // The root starts after the reserved sectors (offset 14) and every FAT copy (count at 16,
  // sectors per FAT at 22).
  const size_t rootStart =
      (Le16(bytes, 14) + static_cast<uint8_t>(bytes[16]) * Le16(bytes, 22)) * bps;
  // The data region follows the fixed root: the root entry count at 17, times 32 bytes.
  const size_t dataStart = rootStart + Le16(bytes, 17) * 32;
  const size_t top = FindShortEntry(bytes, rootStart, dataStart, "TOP        ");
  ASSERT_NE(top, std::string::npos);
  // Offset 26 of a short entry holds the low word of its first cluster, which is all of it on
  // FAT16.
  const uint16_t topCluster = Le16(bytes, top + 26);
  // Data clusters are numbered from 2, so cluster n starts (n - 2) cluster sizes into the data
  // region.
  const size_t topFolder = dataStart + (topCluster - 2) * spc * bps;
  const size_t loop = FindShortEntry(bytes, topFolder, topFolder + spc * bps, "LOOP       ");
  ASSERT_NE(loop, std::string::npos);
  // Pointing LOOP's first cluster at TOP's own cluster makes TOP/LOOP the folder TOP again.
  bytes[loop + 26] = static_cast<char>(topCluster & 0xFF);
  bytes[loop + 27] = static_cast<char>(topCluster >> 8);
  WriteFile(image, bytes);
  ASSERT_TRUE(testing::MakeContainer(image, container_, kPassword));
  ASSERT_EQ(MountE(), 0);
  const std::string e = Drive('E');
  struct stat topInfo {
  }, loopInfo{};
  ASSERT_EQ(stat((e + "/TOP").c_str(), &topInfo), 0);
  ASSERT_EQ(stat((e + "/TOP/LOOP").c_str(), &loopInfo), 0);
  // Both names resolve to one folder, so they share one inode number.
  EXPECT_EQ(loopInfo.st_ino, topInfo.st_ino) << "one folder, one inode number";
  struct stat again {};
  ASSERT_EQ(stat((e + "/TOP").c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, topInfo.st_ino) << "stable while mounted";
  // Each walk ends by itself (well within its 30 s), whatever it reports about the loop.
  const std::string copy = environment_.Path("copy");
  for (std::vector<std::string> walk : std::vector<std::vector<std::string>>{
           {"find", e}, {"ls", "-R", e}, {"du", "-s", e}, {"cp", "-r", e, copy}}) {
    std::string output;
    // Each walk gets 30 s; 124 is taken as the status of a walk stopped by the time-out.
    int status = RunBounded(walk, 30, &output);
    EXPECT_NE(status, 124) << walk[0] << " was stopped by the time-out";
    // Output under 100000 bytes shows no walk went on expanding the loop.
    EXPECT_LT(output.size(), 100000u) << walk[0];
  }
  const int32_t force = 0;
  ASSERT_EQ(UnMount("E", &force), 0);
  EXPECT_TRUE(MountsUnder(environment_.root()).empty());
}

// kill -9 of the stand-in while a program writes: a new stand-in mounts the letter again
// without stacking on the dead mount, and its unmount leaves no layer behind.
TEST_F(MountFuseTest, AKilledStandInLeavesNoLayerOnceMountedAgain) {
  ASSERT_EQ(MountE(), 0);
  const std::string path = Drive('E') + "/written.bin";
  std::atomic<bool> stop{false};
  std::atomic<int> chunks{0};
  std::thread writer([&] {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string chunk = RandomBytes(64 * 1024, 13);
    // Bounded: the volume holds fewer chunks, and the dead mount fails the writes.
    for (int i = 0; i < 400 && !stop; ++i) {
      // Offsets wrap every 64 chunks, within 4 MiB; the first failing write, as on the dead mount,
      // ends the loop.
      if (pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(i % 64) * 65536) < 0) break;
      ++chunks;
    }
    close(fd);
  });
  // The kill comes only after more than 8 chunks have been written.
  ASSERT_TRUE(testing::WaitUntil([&] { return chunks.load() > 8; }));
  kill(standIn_->pid(), SIGKILL);
  stop = true;
  writer.join();
  standIn_->WaitForExit();
  EXPECT_EQ(MountsUnder(environment_.root()).size(), 1u) << "the dead mount is still there";
  standIn_ = std::make_unique<StandIn>(environment_);
  ASSERT_TRUE(standIn_->running());
  ASSERT_EQ(MountE(), 0);
  EXPECT_EQ(MountsUnder(environment_.root()).size(), 1u) << "one layer at the folder";
  // The remounted drive still lists HELLO.TXT from SetUp.
  EXPECT_EQ(Listing(Drive('E')).find("HELLO.TXT") != std::string::npos, true);
  const int32_t force = 0;
  ASSERT_EQ(UnMount("E", &force), 0);
  EXPECT_TRUE(MountsUnder(environment_.root()).empty());
  // The volume is still consistent after the kill during writes and the later remount.
  ExpectCleanVolume();
}

}  // namespace
}  // namespace vesp::driver
