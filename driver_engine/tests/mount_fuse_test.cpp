// Containers mounted through the real stand-in and FUSE, used by ordinary programs (ls,
// cat, cp, dd, truncate) and checked afterwards with fsck.fat, mtools and the driverless
// engine's own reading of the container.
//
// Every test unmounts in its teardown, also when it fails; a watchdog kills the stand-in
// and detaches every mount under the test's folder when a test runs too long, so nothing
// can hang on a mount or stay behind.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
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
#include "driver_engine/tests/test_environment.h"
#include "raw_engine/fat/fat_file.h"
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/volume_ops.h"
#include "raw_engine/source/file_source.h"

extern char** environ;

namespace vesp::driver {
namespace {

using testing::BinaryDir;
using testing::PathExists;
using testing::StandIn;
using testing::TempEnvironment;

constexpr int kWatchdogSeconds = 90;
const char kPassword[] =
    "Gr\xF6\xDF"
    "e mount";

// Runs a program (no shell) under `timeout`, so that nothing it does can hang the test;
// its exit status, and its standard output when asked.
int RunProgram(std::vector<std::string> words, std::string* output = nullptr, int seconds = 60) {
  words.insert(words.begin(), {"timeout", "-k", "5", std::to_string(seconds)});
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  pid_t child = -1;
  int spawned = posix_spawnp(&child, "timeout", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  std::string collected;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
    collected.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(child, &status, 0);
  if (output != nullptr) *output = collected;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Tool(const std::string& name) {
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(folder) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

std::string RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The mount points under root that the system lists.
std::vector<std::string> MountsUnder(const std::string& root) {
  std::vector<std::string> found;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, source, point;
    fields >> id >> parent >> device >> source >> point;
    if (point.rfind(root, 0) == 0) found.push_back(point);
  }
  return found;
}

// A file of the volume read through the driverless engine's own container source.
std::string ReadThroughEngine(const std::string& container, const std::u16string& path) {
  auto source =
      std::make_unique<vesp::raw::CVespVolumeFileSource>(container.c_str(), kPassword, true, 0, 0);
  if (!source->IsOpen()) return "<container does not open>";
  auto volume = vesp::raw::MountFatVolume(source.get());
  if (!volume) return "<volume does not mount>";
  auto file = vesp::raw::OpenFileStream(*volume, path, 0);
  if (!file) return "<missing>";
  std::string bytes(file->GetSize(), '\0');
  uint32_t done = file->Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
  bytes.resize(done);
  return bytes;
}

class MountFuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "/dev/fuse is missing here: mounts through FUSE cannot be tested";
    }
    // Names and listings as the programs give them in a UTF-8 locale, sorted by code point.
    setenv("LC_ALL", "C.UTF-8", 1);
    image_ = environment_.Path("plain.img");
    container_ = environment_.Path("drive.twly");
    // 32 MiB FAT16 with long names, a folder tree and a larger file.
    ASSERT_EQ(RunProgram({Tool("mkfs.fat"), "-C", "-F", "16", "-n", "VESPTEST", image_, "32768"}),
              0);
    WriteFile(environment_.Path("hello.txt"), "hello through the mount\n");
    WriteFile(environment_.Path("Gr\xC3\xB6\xC3\x9F"
                                "e und L\xC3\xA4nge.txt"),
              "umlauts\n");
    WriteFile(environment_.Path("nested.bin"), RandomBytes(300000, 1));
    ASSERT_EQ(RunProgram({Tool("mmd"), "-i", image_, "::/sub", "::/sub/deeper"}), 0);
    ASSERT_EQ(
        RunProgram({Tool("mcopy"), "-i", image_, environment_.Path("hello.txt"), "::/HELLO.TXT"}),
        0);
    ASSERT_EQ(RunProgram({Tool("mcopy"), "-i", image_,
                          environment_.Path("Gr\xC3\xB6\xC3\x9F"
                                            "e und L\xC3\xA4nge.txt"),
                          "::/"}),
              0);
    ASSERT_EQ(RunProgram({Tool("mcopy"), "-i", image_, environment_.Path("nested.bin"),
                          "::/sub/deeper/nested.bin"}),
              0);
    ASSERT_EQ(RunProgram({BinaryDir() + "/twl_make_container", "make", image_, container_,
                          "--password-hex", "4772f6df65206d6f756e74"}),
              0);
    standIn_ = std::make_unique<StandIn>(environment_);
    ASSERT_TRUE(standIn_->running());
    watchdog_ = std::thread([this] { Watch(); });
  }

  void TearDown() override {
    {
      std::lock_guard<std::mutex> guard(watchLock_);
      finished_ = true;
    }
    watchSignal_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    if (standIn_ && standIn_->running()) {
      for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const char drive[2] = {letter, 0};
        const int32_t force = 1;
        UnMount(drive, &force);
      }
    }
    standIn_.reset();
    for (const std::string& point : MountsUnder(environment_.root())) {
      ADD_FAILURE() << "left mounted: " << point;
      umount2(point.c_str(), MNT_DETACH);
    }
  }

  // A test that hangs on a mount is ended here: the stand-in killed (every call on its
  // mounts fails at once) and the mounts detached.
  void Watch() {
    std::unique_lock<std::mutex> guard(watchLock_);
    if (watchSignal_.wait_for(guard, std::chrono::seconds(kWatchdogSeconds),
                              [this] { return finished_; })) {
      return;
    }
    if (standIn_ && standIn_->pid() > 0) kill(standIn_->pid(), SIGKILL);
    for (const std::string& point : MountsUnder(environment_.root()))
      umount2(point.c_str(), MNT_DETACH);
  }

  std::string Drive(char letter) const { return environment_.runtime() + "/" + letter; }

  int32_t MountE(int32_t option = 0) { return Mount("E", container_.c_str(), &option, kPassword); }

  // The container decrypted back into a plain image (for fsck.fat and mtools).
  std::string Extract() {
    std::string out = environment_.Path("extracted.img");
    EXPECT_EQ(RunProgram({BinaryDir() + "/twl_make_container", "extract", container_, out,
                          "--password-hex", "4772f6df65206d6f756e74"}),
              0);
    return out;
  }

  void ExpectCleanVolume() {
    std::string image = Extract();
    std::string report;
    EXPECT_EQ(RunProgram({Tool("fsck.fat"), "-n", image}, &report), 0) << report;
  }

  TempEnvironment environment_;
  std::unique_ptr<StandIn> standIn_;
  std::string image_;
  std::string container_;
  std::thread watchdog_;
  std::mutex watchLock_;
  std::condition_variable watchSignal_;
  bool finished_ = false;
};

TEST_F(MountFuseTest, OrdinaryProgramsListReadAndCopyTheVolume) {
  ASSERT_EQ(MountE(), 0);
  std::string listing;
  ASSERT_EQ(RunProgram({"ls", "-1a", Drive('E')}, &listing), 0);
  EXPECT_EQ(listing,
            ".\n..\nGr\xC3\xB6\xC3\x9F"
            "e und L\xC3\xA4nge.txt\nHELLO.TXT\nsub\n");
  std::string text;
  ASSERT_EQ(RunProgram({"cat", Drive('E') + "/HELLO.TXT"}, &text), 0);
  EXPECT_EQ(text, "hello through the mount\n");
  struct stat info {};
  ASSERT_EQ(stat((Drive('E') + "/sub/deeper/nested.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 300000);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, geteuid());

  // cp -r from the mount equals what mtools takes out of the plain image.
  std::string fromMount = environment_.Path("from-mount");
  std::string fromImage = environment_.Path("from-image");
  ASSERT_EQ(RunProgram({"cp", "-r", Drive('E'), fromMount}), 0);
  ASSERT_EQ(mkdir(fromImage.c_str(), 0700), 0);
  ASSERT_EQ(RunProgram({Tool("mcopy"), "-s", "-n", "-i", image_, "::/*", fromImage}), 0);
  std::string differences;
  EXPECT_EQ(RunProgram({"diff", "-r", fromMount, fromImage}, &differences), 0) << differences;
}

TEST_F(MountFuseTest, WritesThroughTheMountReachTheContainer) {
  ASSERT_EQ(MountE(), 0);
  std::string big = RandomBytes(3 * 1024 * 1024 + 123, 2);
  WriteFile(environment_.Path("big.bin"), big);
  std::string e = Drive('E');
  ASSERT_EQ(RunProgram({"cp", environment_.Path("big.bin"), e + "/sub/big copy.bin"}), 0);
  ASSERT_EQ(RunProgram({"mkdir", "-p", e + "/new folder/inner"}), 0);
  ASSERT_EQ(RunProgram({"mv", e + "/HELLO.TXT", e + "/new folder/inner/renamed.txt"}), 0);
  ASSERT_EQ(RunProgram({"rm", e + "/Gr\xC3\xB6\xC3\x9F"
                                  "e und L\xC3\xA4nge.txt"}),
            0);
  ASSERT_EQ(RunProgram({"truncate", "-s", "1000", e + "/sub/deeper/nested.bin"}), 0);
  ASSERT_EQ(RunProgram({"dd", "if=" + environment_.Path("big.bin"), "of=" + e + "/sparse.bin",
                        "bs=4096", "count=2", "seek=10", "status=none"}),
            0);
  ASSERT_EQ(RunProgram({"rmdir", e + "/sub"}), 1) << "a folder that is not empty stays";
  std::string listing;
  ASSERT_EQ(RunProgram({"ls", "-1", e}, &listing), 0);
  EXPECT_EQ(listing, "new folder\nsparse.bin\nsub\n");
  const int32_t force = 0;
  ASSERT_EQ(UnMount("E", &force), 0);
  EXPECT_TRUE(MountsUnder(environment_.root()).empty());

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
  ASSERT_EQ(RunProgram({Tool("mtype"), "-i", environment_.Path("extracted.img"),
                        "::/new folder/inner/renamed.txt"},
                       &typed),
            0);
  EXPECT_EQ(typed, "hello through the mount\n");
}

TEST_F(MountFuseTest, SeveralOpensOfOneFileShareItsSizeAndChain) {
  ASSERT_EQ(MountE(), 0);
  std::string path = Drive('E') + "/shared.bin";
  int writer = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(writer, 0);
  int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string first = RandomBytes(12288, 3);
  ASSERT_EQ(write(writer, first.data(), first.size()), 12288);
  // Another program empties the file and goes; the writer goes on where it was.
  int truncating = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(truncating, 0);
  close(truncating);
  std::string second = RandomBytes(12288, 4);
  ASSERT_EQ(pwrite(writer, second.data(), second.size(), 0), 12288);
  std::string seen(12288, '\0');
  ASSERT_EQ(pread(reader, seen.data(), seen.size(), 0), 12288);
  EXPECT_EQ(seen, second);
  close(writer);
  close(reader);
  const int32_t force = 0;
  ASSERT_EQ(UnMount("E", &force), 0);
  ExpectCleanVolume();
  EXPECT_EQ(ReadThroughEngine(container_, u"shared.bin"), second);
}

TEST_F(MountFuseTest, AnOpenFileKeepsTheDriveBusyUntilForced) {
  ASSERT_EQ(MountE(), 0);
  std::string path = Drive('E') + "/HELLO.TXT";
  int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const int32_t noForce = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(UnMount("E", &noForce), 7);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000))
      << "ten retries 100 ms apart";
  EXPECT_EQ(MountsUnder(environment_.root()).size(), 1u);
  close(held);
  EXPECT_EQ(UnMount("E", &noForce), 0);
  EXPECT_TRUE(MountsUnder(environment_.root()).empty());

  // Forced: the folder is free at once; the open file still reads until it is closed.
  ASSERT_EQ(MountE(), 0);
  held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const int32_t force = 1;
  EXPECT_EQ(UnMount("E", &force), 0);
  EXPECT_TRUE(MountsUnder(environment_.root()).empty());
  char bytes[5] = {};
  EXPECT_EQ(pread(held, bytes, 5, 0), 5);
  EXPECT_EQ(std::string(bytes, 5), "hello");
  close(held);
  // Once the last file is closed the container is free for the next mount.
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        if (MountE() != 0) return false;
        return true;
      },
      10000));
  EXPECT_EQ(UnMount("E", &force), 0);
  EXPECT_EQ(UnMount("E", &force), 6) << "nothing is mounted there any more";
}

TEST_F(MountFuseTest, AReadOnlyMountChangesNothing) {
  std::string before = ReadFile(container_);
  ASSERT_EQ(MountE(1), 0);
  std::string text;
  ASSERT_EQ(RunProgram({"cat", Drive('E') + "/HELLO.TXT"}, &text), 0);
  EXPECT_EQ(text, "hello through the mount\n");
  EXPECT_NE(RunProgram({"touch", Drive('E') + "/new.txt"}), 0);
  EXPECT_NE(RunProgram({"rm", "-f", Drive('E') + "/HELLO.TXT"}), 0);
  const int32_t force = 0;
  ASSERT_EQ(UnMount("E", &force), 0);
  EXPECT_TRUE(ReadFile(container_) == before) << "the container's bytes are unchanged";
}

TEST_F(MountFuseTest, RefusedMounts) {
  int32_t option = 0;
  EXPECT_EQ(Mount("E", container_.c_str(), &option, "wrong"), 3);
  EXPECT_EQ(Mount("E", environment_.Path("none.twly").c_str(), &option, kPassword), 6);
  ASSERT_EQ(MountE(), 0);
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
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &lock), 0);
  EXPECT_EQ(MountE(), 55);
  EXPECT_EQ(MountE(1), 55);
  close(holder);
  EXPECT_TRUE(MountsUnder(environment_.root()).empty());

  // The drive's folder is never followed when it is a link.
  std::string elsewhere = environment_.Path("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), Drive('G').c_str()), 0);
  EXPECT_EQ(Mount("G", container_.c_str(), &option, kPassword), -99);
  EXPECT_TRUE(MountsUnder(environment_.root()).empty());
}

TEST_F(MountFuseTest, TheMountedDrivesList) {
  std::string second = environment_.Path("second.twly");
  ASSERT_EQ(RunProgram({BinaryDir() + "/twl_make_container", "make", image_, second,
                        "--password-hex", "4772f6df65206d6f756e74"}),
            0);
  ASSERT_EQ(MountE(), 0);
  int32_t option = 1;
  ASSERT_EQ(Mount("g", second.c_str(), &option, kPassword), 0);
  protocol::MountedDrivesList list{};
  ASSERT_EQ(GetMountedDrives(&list), 0);
  EXPECT_EQ(+list.mountedMask, (1u << 4) | (1u << 6));
  EXPECT_EQ(protocol::DecodeRecordPath(list.containerPath[4]), container_);
  EXPECT_EQ(protocol::DecodeRecordPath(list.containerPath[6]), second);
  EXPECT_EQ(protocol::DecodeRecordPath(list.containerPath[5]), "");
  const int32_t force = 0;
  EXPECT_EQ(UnMount("G", &force), 0);
  ASSERT_EQ(GetMountedDrives(&list), 0);
  EXPECT_EQ(+list.mountedMask, 1u << 4);
  EXPECT_EQ(KillDriverPasswordCache(), 0);
}

TEST_F(MountFuseTest, SigtermLeavesNoMountAndKeepsWhatWasWritten) {
  ASSERT_EQ(MountE(), 0);
  std::string data = RandomBytes(200000, 5);
  WriteFile(environment_.Path("data.bin"), data);
  ASSERT_EQ(RunProgram({"cp", environment_.Path("data.bin"), Drive('E') + "/data.bin"}), 0);
  int held = open((Drive('E') + "/HELLO.TXT").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  EXPECT_EQ(standIn_->Stop(), 0);
  EXPECT_TRUE(MountsUnder(environment_.root()).empty());
  close(held);
  ExpectCleanVolume();
  EXPECT_EQ(ReadThroughEngine(container_, u"data.bin"), data);
}

// A container the file system keeps compressed is refused before anything is mounted.
// Where the file system cannot mark a file compressed (overlayfs, tmpfs) there is nothing
// to try.
TEST_F(MountFuseTest, ACompressedContainerIsRefusedWith9) {
  const int fd = open(container_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  const bool marked = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                      (flags |= FS_COMPR_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) &&
                      ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_COMPR_FL) != 0;
  if (!marked) {
    close(fd);
    GTEST_SKIP() << "this file system cannot mark a file compressed (chattr +c)";
  }
  EXPECT_EQ(MountE(), 9);
  EXPECT_EQ(MountE(1), 9);
  EXPECT_TRUE(MountsUnder(environment_.root()).empty());
  flags &= ~FS_COMPR_FL;
  EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
  close(fd);
  ASSERT_EQ(MountE(), 0);
}

// A mounted FAT drive holds no sparse file: the drive test says so, and an expandable
// container is not created on it, while a fixed one is.
TEST_F(MountFuseTest, AFatDriveTakesNoExpandableContainer) {
  ASSERT_EQ(MountE(), 0);
  const std::string target = Drive('E') + "/inner.twly";
  EXPECT_EQ(TWLDoesDriveSupportExpandable(target.c_str()), -99);
  uint64_t sizeKB = 1024;
  const int32_t expandable = 1, fixed = 0;
  EXPECT_EQ(CreateNewVolumeQuick(target.c_str(), "pw", &sizeKB, nullptr, TWL_CIPHER_AES256_XTS,
                                 &expandable, 0, 0, 0, 0, 0, 0),
            8100);
  struct stat st {};
  EXPECT_NE(stat(target.c_str(), &st), 0) << "nothing is left of the refused container";
  EXPECT_EQ(CreateNewVolumeQuick(target.c_str(), "pw", &sizeKB, nullptr, TWL_CIPHER_AES256_XTS,
                                 &fixed, 0, 0, 0, 0, 0, 0),
            0);
  EXPECT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_GE(st.st_size, 1024 * 1024);
  const int32_t force = 0;
  ASSERT_EQ(UnMount("E", &force), 0);
  ExpectCleanVolume();
}

}  // namespace
}  // namespace vesp::driver
