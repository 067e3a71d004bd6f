// The real stand-in, started on a private runtime folder: every request of the protocol on
// host files and on mapped \Device names, the peer rule and a clean end on SIGTERM.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "driver_engine/io/driver_io.h"
#include "driver_engine/link/driver_link.h"
#include "driver_engine/protocol/device_map.h"
#include "driver_engine/protocol/driver_protocol.h"
#include "driver_engine/protocol/record_path.h"
#include "driver_engine/system/system_queries.h"
#include "driver_engine/testing/test_environment.h"

namespace vesp::driver {
namespace {

using namespace protocol;
using testing::ReadAt;
using testing::WriteAt;

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = environment_.Path("disk.img");
    partition_ = environment_.Path("partition.img");
    // The disk image holds 64 KiB of 'D' and the partition image 32 KiB of 'P', so every later
    // read shows by its first letter which image it reached.
    WriteAt(disk_, 0, std::string(64 * 1024, 'D'));
    WriteAt(partition_, 0, std::string(32 * 1024, 'P'));
    // Fields are tab-separated: kind, name, target and an optional attribute. Partition0 and
    // HarddiskVolume4 map straight to the images, Partition1 and F: are links to HarddiskVolume4,
    // and Partition2 reaches the same partition image with the special attribute that
    // ResolvesDisksPartitionsAndDriveLetters expects.
    std::string map = "device\t\\Device\\Harddisk0\\Partition0\t" + disk_ + "\tremovable\n" +
                      "device\t\\Device\\HarddiskVolume4\t" + partition_ + "\ttype=0x0C\n" +
                      "device\t\\Device\\Harddisk0\\Partition2\t" + partition_ + "\tspecial\n" +
                      "link\t\\Device\\Harddisk0\\Partition1\t\\Device\\HarddiskVolume4\n" +
                      "link\t\\DosDevices\\F:\t\\Device\\HarddiskVolume4\n";
    std::filesystem::create_directories(environment_.runtime());
    // Mode 0700 keeps the runtime folder closed to other users; TalksOnlyToItsOwnUser opens it
    // again on purpose, so that only the driver's own peer check is left to refuse.
    chmod(environment_.runtime().c_str(), 0700);
    WriteAt(environment_.devicesPath(), 0, map);
    standIn_ = std::make_unique<testing::StandIn>(environment_);
    ASSERT_TRUE(standIn_->running());
    ASSERT_TRUE(OpenDriverDevice(link_)) << link_.status();
  }

  // Reads through the driver at a 64-bit offset split into low and high 32-bit words, so (5 << 32)
  // + 1010 goes as low 1010 and high 5. It returns the literal "<failed>" on failure, so one
  // EXPECT_EQ checks either the data or a refusal.
  std::string ReadThrough(const std::string& path, uint32_t length, uint64_t offset) {
    std::string bytes(length, '\0');
    if (!DriverReadFile(path.c_str(), bytes.data(), length, static_cast<uint32_t>(offset),
                        static_cast<uint32_t>(offset >> 32), link_)) {
      return "<failed>";
    }
    return bytes;
  }

  testing::TempEnvironment environment_;
  std::string disk_, partition_;
  std::unique_ptr<testing::StandIn> standIn_;
  DriverLink link_;
};

TEST_F(StandInTest, AnswersVersionAndProcessorCount) {
  EXPECT_EQ(QueryDriverVersion(), static_cast<int32_t>(kStandInVersion));
  EXPECT_EQ(QueryDriverStatus(), 0);
  EXPECT_EQ(QueryProcessorCount(), static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
}

TEST_F(StandInTest, ReadsAndWritesHostFilesAtSixtyFourBitOffsets) {
  std::string file = environment_.Path("big.twly");
  // The high word of this offset is 5 and the low word 1000, so a driver that dropped the high
  // word would reach byte 1000 instead and the reads below would not match.
  const uint64_t far = (5ull << 32) + 1000;
  WriteAt(file, far, std::string(2000, 'x'));
  EXPECT_EQ(ReadThrough(file, 100, far + 10), std::string(100, 'x'));
  std::string pattern(5632, '\0');
  // i * 7 truncated to a char repeats only every 256 bytes, since 7 and 256 share no factor, so a
  // block that is shifted or out of order does not match.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(DriverWriteFile(file.c_str(), pattern.data(), 5632, static_cast<uint32_t>(far),
                              static_cast<uint32_t>(far >> 32), link_));
  EXPECT_EQ(ReadAt(file, far, 5632), pattern);
  EXPECT_EQ(ReadThrough(file, 5632, far), pattern);
  // The file now ends at far + 5632, so 512 bytes from far + 5400 can give only 232; the driver
  // reports that short read as a failure instead of returning fewer bytes.
  EXPECT_EQ(ReadThrough(file, 512, far + 5400), "<failed>") << "a short read is a failure";
}

TEST_F(StandInTest, ServesSectorsOfMappedDevices) {
  std::vector<uint8_t> sectors(9216);
  ASSERT_TRUE(DriverReadSectors("\\Device\\Harddisk0\\Partition1", sectors.data(), 1024, 0, link_));
  // Partition1 is a link to HarddiskVolume4, so the read lands in the partition image.
  EXPECT_EQ(sectors[0], 'P');
  std::vector<uint8_t> source(3 * 512, 0x5A);
  // The lower-case name still finds the device, so names are matched without regard to case. Three
  // sectors of 0x5A ('Z') at byte 512 cover bytes 512 to 2047.
  ASSERT_TRUE(DriverWriteSectors("\\device\\harddiskvolume4", source.data(), 3, 512, 0, link_));
  EXPECT_EQ(ReadAt(partition_, 512, 1536), std::string(1536, 'Z'));
  // Byte 0 and byte 2048 still hold 'P', so the write touched exactly the 1536 bytes in between.
  EXPECT_EQ(ReadAt(partition_, 0, 1), "P");
  EXPECT_EQ(ReadAt(partition_, 2048, 1), "P");
  EXPECT_EQ(ReadThrough("\\Device\\Harddisk0\\Partition0", 4, 0), "DDDD");
  // Harddisk7 is not in the map, so the read is refused.
  EXPECT_EQ(ReadThrough("\\Device\\Harddisk7\\Partition1", 4, 0), "<failed>");
}

// One connection reaches one file per path: the one its first request found, and only while
// the path still leads there; a file behind a link of the caller's own is read and written
// as that file, one behind a link someone else made is only read.
TEST_F(StandInTest, KeepsEachPathOnTheFileItsConnectionFirstReached) {
  const std::string file = environment_.Path("c.twly");
  const std::string other = environment_.Path("other.twly");
  const std::string link = environment_.Path("link.twly");
  WriteAt(file, 0, std::string(1024, 'c'));
  WriteAt(other, 0, std::string(1024, 'o'));
  ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
  const std::string bytes(16, 'w');
  auto write = [&](const std::string& path, DriverLink& link) {
    return DriverWriteFile(path.c_str(), bytes.data(), 16, 0, 0, link);
  };

  // The identity reported for the connection's first request is the same as the one the test
  // computes for that path on its own side.
  const std::optional<FileIdentity> first = DriverFileIdentity(file.c_str(), link_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first, IdentityOfPath(file.c_str()));
  EXPECT_EQ(ReadThrough(link, 4, 0), "oooo") << "a link may be read through";
  // Through the link, the reported identity is that of other.twly, the file it leads to, not that
  // of the link itself.
  EXPECT_EQ(DriverFileIdentity(link.c_str(), link_), IdentityOfPath(other.c_str()));
  EXPECT_TRUE(write(link, link_)) << "and written through when it is the caller's own";
  EXPECT_EQ(ReadAt(other, 0, 16), bytes);
  // Restores the first 16 bytes of other.twly so the checks below can tell whether a refused write
  // reached it.
  WriteAt(other, 0, std::string(16, 'o'));
  if (geteuid() == 0) {
    // A link another user made leads a write nowhere.
    const std::string theirs = environment_.Path("theirs.twly");
    ASSERT_EQ(symlink(other.c_str(), theirs.c_str()), 0);
    // lchown changes the owner of the link itself, not of its target; this needs root, hence the
    // guard.
    ASSERT_EQ(lchown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_EQ(ReadThrough(theirs, 4, 0), "oooo");
    EXPECT_FALSE(write(theirs, link_)) << "a link of someone else's is never written through";
    EXPECT_EQ(ReadAt(other, 0, 16), std::string(16, 'o'));
  }
  // The link put to another file: the connection's requests through it fail from now on.
  const std::string beside = environment_.Path("beside.twly");
  ASSERT_EQ(symlink(file.c_str(), beside.c_str()), 0);
  // rename puts the new link over the old name in one step. link.twly now leads to c.twly, while
  // this connection first reached other.twly through it.
  ASSERT_EQ(rename(beside.c_str(), link.c_str()), 0);
  EXPECT_FALSE(write(link, link_));
  EXPECT_EQ(ReadThrough(link, 4, 0), "<failed>");
  // c.twly still holds 'c', so the refused write did not land in the file the link now leads to.
  EXPECT_EQ(ReadAt(file, 0, 16), std::string(16, 'c'));
  ASSERT_EQ(unlink(link.c_str()), 0);

  // Another file put at the path: this connection's requests for it fail from now on.
  ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);
  // c.twly now names the file that was other.twly, which is not the file this connection first
  // reached, so the read, the write and the identity query below all fail.
  EXPECT_EQ(ReadThrough(file, 4, 0), "<failed>");
  EXPECT_FALSE(write(file, link_));
  EXPECT_FALSE(DriverFileIdentity(file.c_str(), link_));
  // The file at the path still holds the 'o' bytes, so nothing was written to it.
  EXPECT_EQ(ReadAt(file, 0, 16), std::string(16, 'o'));
  // A new connection takes the path as it is now.
  DriverLink fresh;
  // A new connection has no earlier file for this path, so its write succeeds.
  ASSERT_TRUE(OpenDriverDevice(fresh));
  EXPECT_TRUE(write(file, fresh));
  EXPECT_EQ(ReadAt(file, 0, 16), bytes);
}

TEST_F(StandInTest, ServesOnlyRegularFilesAndDevicesByAbsolutePath) {
  std::string fifo = environment_.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(environment_.Path("folder"));
  // The refused paths are a FIFO, a folder, a missing file, a UNC share path and a drive-letter
  // path. The last two are neither host paths starting at the root nor \Device names.
  const std::string refused[] = {fifo, environment_.Path("folder"), environment_.Path("missing"),
                                 "\\\\server\\share\\c.twly", "C:\\c.twly"};
  for (const std::string& path : refused) {
    EXPECT_EQ(ReadThrough(path, 16, 0), "<failed>") << path;
  }
  // The driver never creates files.
  std::string data(16, 'n');
  // The target file does not exist, so the write fails, and the next line checks that no file was
  // left behind.
  EXPECT_FALSE(DriverWriteFile(environment_.Path("new").c_str(), data.data(), 16, 0, 0, link_));
  EXPECT_FALSE(testing::PathExists(environment_.Path("new")));
  EXPECT_TRUE(link_.IsOpen()) << "refusals keep the connection";
}

TEST_F(StandInTest, ChecksPathsAndDescribesDevices) {
  EXPECT_TRUE(IsDevicePathPresent("\\Device\\Harddisk0\\Partition1", link_));
  EXPECT_FALSE(IsDevicePathPresent("\\Device\\Harddisk0\\Partition9", link_));
  DriverQuery query;
  // The volume's size is the size of partition.img. An unknown name and a plain host path both
  // return all bits set.
  EXPECT_EQ(GetDeviceSize(query, "\\Device\\HarddiskVolume4"), 32u * 1024);
  EXPECT_EQ(GetDeviceSize(query, "\\Device\\Nothing"), ~0ull);
  EXPECT_EQ(GetDeviceSize(query, partition_.c_str()), ~0ull) << "only \\Device paths";
  EXPECT_EQ(QueryDevicePresent("\\Device\\HarddiskVolume4"), 1);
  EXPECT_EQ(QueryDevicePresent(partition_.c_str()), 0);
}

TEST_F(StandInTest, ResolvesDisksPartitionsAndDriveLetters) {
  struct Case {
    uint32_t disk, partition;
    int32_t status;
    uint64_t size;
    int32_t removable;
    char letter;
    uint8_t type;
  } cases[] = {
      {0, 0, 0, 64 * 1024, 1, 0, 0x07},      // the whole removable disk
      {0, 1, 0, 32 * 1024, 0, 'F', 0x0C},    // a partition with a drive letter
      {256, 1, 0, 32 * 1024, 0, 'F', 0x0C},  // only the low 8 bits count
      {0, 2, 0, 32 * 1024, 0, '0', 0xF7},    // no letter; the special byte
      {3, 0, 4400, 0, 0, 0, 0},
      {3, 1, 4401, 0, 0, 0, 0},
  };
  // Only rows expecting status 0 check the device fields; rows for disk 3, which the map lacks,
  // check only the status the test expects. Disk 256 gives the same answer as disk 0 because only
  // its low 8 bits count.
  for (const Case& c : cases) {
    ResolvedDevice device;
    EXPECT_EQ(ResolvePartitionSymlink(c.disk, c.partition, device), c.status)
        << c.disk << "/" << c.partition;
    if (c.status != 0) continue;
    EXPECT_EQ(device.size, c.size);
    EXPECT_EQ(device.removable, c.removable);
    EXPECT_EQ(device.letter, c.letter);
    EXPECT_EQ(device.partitionType, c.type);
  }
  ResolvedDevice volume;
  // Volume 4 is the target of the F: link, so it resolves with letter F; volume 5 is not in the
  // map.
  EXPECT_EQ(ResolveVolumeSymlink(4, volume), 0);
  EXPECT_EQ(volume.letter, 'F');
  EXPECT_EQ(ResolveVolumeSymlink(5, volume), 4401);
  // The 5 returned for HarddiskVolume4 matches 'F' - 'A'; a volume with no letter gives -1.
  EXPECT_EQ(FindDriveLetter("\\Device\\HarddiskVolume4", link_), 5);
  EXPECT_EQ(FindDriveLetter("\\Device\\HarddiskVolume9", link_), -1);
}

TEST_F(StandInTest, SeesAliasesTheEngineDefines) {
  std::string name, devicePath;
  // The alias name depends on the test's process id, and its device path puts it under \\.\; that
  // path leads back to partition.img, the image Partition1 reaches.
  ASSERT_EQ(DefineFormatAlias("\\Device\\Harddisk0\\Partition1", name, devicePath), 0);
  EXPECT_EQ(name, "TWLformat" + std::to_string(getpid() + 6417));
  EXPECT_EQ(devicePath, "\\\\.\\" + name);
  EXPECT_EQ(HostPathOfDevice(devicePath), partition_);
  // Adding the alias leaves the other map entries working.
  EXPECT_EQ(ReadThrough("\\Device\\Harddisk0\\Partition0", 1, 0), "D") << "map still whole";
  ASSERT_TRUE(RemoveFormatAlias(name));
  EXPECT_EQ(HostPathOfDevice(devicePath), "");
}

TEST_F(StandInTest, AnswersMountRequestsForNoContainerAndDropsThePassword) {
  // The record is zeroed, so it names no container. Status is preset to -99 so that the 6 seen
  // afterwards can only come from the driver, and the password bytes show whether the answer
  // echoes them.
  MountRecord mount{};
  mount.status = -99;
  mount.driveIndex = 7;
  std::memcpy(mount.password, "secret", 6);
  ASSERT_TRUE(link_.Send(kIoctlMount, mount));
  EXPECT_EQ(mount.status, 6) << "the record names no container";
  EXPECT_EQ(mount.password[0], 0) << "the answer carries no password";
  UnmountRecord unmount{-99, 7, 0};
  ASSERT_TRUE(link_.Send(kIoctlUnmount, unmount));
  EXPECT_EQ(unmount.status, 6);
  // The buffer is filled with 0xFF so a zero at index 100 shows the driver wrote its answer into
  // it.
  std::vector<uint8_t> drives(kMountedDrivesBytes, 0xFF);
  ASSERT_TRUE(link_.DeviceIo(kIoctlMountedDrives, drives.data(), kMountedDrivesBytes, drives.data(),
                             kMountedDrivesBytes));
  EXPECT_EQ(drives[100], 0);
  EXPECT_TRUE(link_.DeviceIo(kIoctlKillPasswordCache, nullptr, 0, nullptr, 0));
  uint32_t wrongSize[2] = {0, 0};
  // The version request gets 8-byte buffers instead of its own size, so it is refused.
  EXPECT_FALSE(link_.DeviceIo(kIoctlVersion, wrongSize, 8, wrongSize, 8));
  EXPECT_FALSE(link_.DeviceIo(0x7200C, wrongSize, 4, wrongSize, 4)) << "unknown code";
  // Neither refusal closes the connection.
  EXPECT_TRUE(link_.IsOpen());
}

// A raw connection to the stand-in's socket, to send frames the engine never sends.
int ConnectRaw(const std::string& path) {
  // Returns -1 when connect fails. The path, with its terminating NUL, must fit in sun_path. The
  // 5-second receive timeout keeps a test from hanging when the driver neither answers nor closes.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  timeval wait{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

TEST_F(StandInTest, DropsAConnectionWhoseFrameIsTooLarge) {
  int fd = ConnectRaw(environment_.socketPath());
  ASSERT_GE(fd, 0);
  // The head announces a payload one byte over kMaxFrameInput, and only the head is sent.
  RequestHead head{kIoctlFile, kMaxFrameInput + 1};
  ASSERT_EQ(send(fd, &head, sizeof head, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof head));
  char answer[8];
  // recv returns 0 only on an orderly close; a timeout gives -1 and fails the check too.
  EXPECT_EQ(recv(fd, answer, sizeof answer, 0), 0) << "closed without an answer";
  close(fd);
  DriverLink again;
  EXPECT_TRUE(OpenDriverDevice(again)) << "the driver itself goes on";
}

TEST_F(StandInTest, AnswersARecordOfTheWrongSizeAsAFailure) {
  int fd = ConnectRaw(environment_.socketPath());
  ASSERT_GE(fd, 0);
  // The head announces 100 zero bytes, and all of them follow, but that is not the size of the
  // file record.
  std::vector<uint8_t> frame(sizeof(RequestHead) + 100, 0);
  RequestHead head{kIoctlFile, 100};
  std::memcpy(frame.data(), &head, sizeof head);
  ASSERT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  // The answer is preset to 7s, so the zeros checked below come from the driver. MSG_WAITALL waits
  // for the whole answer head.
  AnswerHead answer{7, 7};
  ASSERT_EQ(recv(fd, &answer, sizeof answer, MSG_WAITALL), static_cast<ssize_t>(sizeof answer));
  EXPECT_EQ(answer.success, 0u);
  EXPECT_EQ(answer.bytesReturned, 0u);
  close(fd);
}

TEST_F(StandInTest, ServesABoundedNumberOfConnectionsAtOnce) {
  // The fixture's own connection is closed first so that all 40 attempts compete for the limit,
  // and exactly 32 of them get through.
  link_.Close();
  std::vector<std::unique_ptr<DriverLink>> links;
  int opened = 0;
  for (int i = 0; i < 40; ++i) {
    links.push_back(std::make_unique<DriverLink>());
    if (OpenDriverDevice(*links.back())) ++opened;
  }
  EXPECT_EQ(opened, 32);
  links.clear();
  // Ended connections make room again.
  EXPECT_TRUE(testing::WaitUntil([] {
    DriverLink again;
    return OpenDriverDevice(again);
  }));
}

TEST_F(StandInTest, TalksOnlyToItsOwnUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // Open the way for another user so that only the driver's own check can refuse it.
  chmod(environment_.root().c_str(), 0755);
  chmod(environment_.runtime().c_str(), 0755);
  chmod(environment_.socketPath().c_str(), 0666);
  pid_t child = fork();
  if (child == 0) {
    // The group is dropped before the user, because once the user id is no longer root the group
    // can no longer be changed.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = environment_.socketPath();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(11);
    // The frame is a version request head announcing 4 bytes, followed by 4 zero bytes.
    uint32_t frame[3] = {kIoctlVersion, 4, 0};
    send(fd, frame, sizeof frame, MSG_NOSIGNAL);
    char answer[12];
    timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // _exit skips the atexit handlers and stdio buffers copied from the parent. More than 0 bytes
    // received means the driver answered; a close (0) or a timeout (-1) both count as a refusal.
    _exit(recv(fd, answer, sizeof answer, 0) > 0 ? 12 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // If the child crashed instead of exiting, the test fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11: set-up failed, 12: the driver answered";
}

TEST_F(StandInTest, EndsCleanlyOnSigterm) {
  // The driver serves one request before it is stopped.
  std::string header = ReadThrough(disk_, 512, 0);
  EXPECT_EQ(header.size(), 512u);
  EXPECT_EQ(standIn_->Stop(), 0);
  EXPECT_FALSE(testing::PathExists(environment_.socketPath()));
  DriverLink after;
  EXPECT_FALSE(OpenDriverDevice(after));
  EXPECT_EQ(after.status(), 17);
}

TEST(StandInStart, RefusesASecondDriverOnTheSameSocket) {
  testing::TempEnvironment environment;
  testing::StandIn first(environment);
  ASSERT_TRUE(first.running());
  testing::StandIn second(environment);
  EXPECT_EQ(second.WaitForExit(), 1) << "the second one gives up";
  EXPECT_TRUE(first.running());
  DriverLink link;
  EXPECT_TRUE(OpenDriverDevice(link));
}

// A sanitized stand-in maps terabytes of shadow and keeps freed blocks in quarantine: its
// memory is scanned only in the plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Defined true when clang reports the address sanitizer through __has_feature; GCC's own macro is
// tested first.
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif
#else
// The compiler offers neither check, so the build counts as plain.
constexpr bool kSanitizedBuild = false;
#endif

// Every readable byte of another process, through /proc/PID/mem (root only). Mappings
// above 1 GiB are passed over: reading them would fault in untouched pages by the million,
// and the driver's own buffers are small heap and stack pages.
bool MemoryHolds(pid_t pid, const std::string& needle) {
  // Returns false if the process's memory file cannot be opened. Each maps line is parsed for its
  // start, end and permissions, and lines that do not parse, are not readable, or span over 1 GiB
  // are skipped.
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return false;
  bool found = false;
  std::string line;
  std::vector<char> chunk(1 << 20);
  while (!found && std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    // Four permission characters and a terminating NUL.
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r' ||
        end - start > (1ul << 30)) {
      continue;
    }
    // Overlapping reads, so that a match across two chunks is seen.
    for (unsigned long at = start; !found && at < end; at += chunk.size() - needle.size()) {
      size_t want = std::min<unsigned long>(chunk.size(), end - at);
      ssize_t n = pread(mem, chunk.data(), want, static_cast<off_t>(at));
      // A failed or empty read ends that mapping, and the scan goes on with the next one.
      if (n <= 0) break;
      found = std::string_view(chunk.data(), static_cast<size_t>(n)).find(needle) !=
              std::string_view::npos;
      // A short read means the rest of the mapping cannot be read.
      if (static_cast<size_t>(n) < want) break;
    }
  }
  close(mem);
  return found;
}

// Returns "pw-" plus 40 characters picked from 36 letters and digits, each by a random byte modulo
// 36, for 43 characters in all. A fresh password per case keeps a leftover from an earlier case
// from being found instead, and none of them is a constant the driver's program could hold.
std::string FreshPassword() {
  std::string password = "pw-";
  std::ifstream random("/dev/urandom", std::ios::binary);
  for (int i = 0; i < 40; ++i)
    password += "abcdefghijklmnopqrstuvwxyz0123456789"[random.get() % 36];
  return password;
}

TEST_F(StandInTest, LeavesNoPasswordInItsMemory) {
  if (geteuid() != 0) GTEST_SKIP() << "reading the stand-in's memory needs root";
  if (kSanitizedBuild) GTEST_SKIP() << "scanned in the plain build only";
  struct Case {
    const char* what;
    size_t bytesSent;  // of the 673-byte mount record
  } cases[] = {
      {"a mount frame cut inside the password", 600},
      {"a mount frame cut right after the password", sizeof(MountRecord) - 1},
      {"a whole mount request", sizeof(MountRecord)},
  };
  for (const Case& c : cases) {
    const std::string password = FreshPassword();
    MountRecord mount{};
    mount.status = -99;
    std::memcpy(mount.password, password.data(), password.size());
    mount.passwordLength = static_cast<uint32_t>(password.size());
    int fd = ConnectRaw(environment_.socketPath());
    ASSERT_GE(fd, 0);
    // The head always announces the whole record, even when fewer bytes follow.
    RequestHead head{kIoctlMount, sizeof(MountRecord)};
    std::vector<uint8_t> frame(sizeof head + c.bytesSent);
    std::memcpy(frame.data(), &head, sizeof head);
    std::memcpy(frame.data() + sizeof head, &mount, c.bytesSent);
    ASSERT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
    explicit_bzero(frame.data(), frame.size());
    shutdown(fd, SHUT_WR);
    // The driver answers what it can and closes its end once the frame has ended.
    std::vector<uint8_t> answer(8 + sizeof(MountRecord));
    // Reads and discards answers until the driver closes its end, so the scan starts only after it
    // has finished with the frame.
    while (recv(fd, answer.data(), answer.size(), 0) > 0) {}
    close(fd);
    EXPECT_FALSE(MemoryHolds(standIn_->pid(), password)) << c.what;
    EXPECT_TRUE(MemoryHolds(standIn_->pid(), "TarnwillowX")) << "the scan reads its memory";
  }
}

TEST(StandInStart, SaysWhyTheRuntimeFolderIsRefused) {
  testing::TempEnvironment environment;
  std::filesystem::create_directories(environment.Path("elsewhere"));
  // The runtime folder is replaced by a link to another folder.
  ASSERT_EQ(symlink(environment.Path("elsewhere").c_str(), environment.runtime().c_str()), 0);
  const std::string output = environment.Path("stderr.txt");
  const std::string command = "'" + testing::BinaryDir() + "/twldriver' 2>'" + output + "'";
  // std::system returns a wait status, so it is unpacked with WIFEXITED and WEXITSTATUS. The
  // expected exit is 1, with a message that names the runtime folder and the link and prints no
  // usage text.
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string said = ReadAt(output, 0, 4096);
  EXPECT_NE(said.find("runtime folder " + environment.runtime()), std::string::npos) << said;
  EXPECT_NE(said.find("symbolic link"), std::string::npos) << said;
  EXPECT_EQ(said.find("usage"), std::string::npos) << said;
}

TEST_F(StandInTest, AliasTargetsCannotAddMapLines) {
  // A copy of the map taken before the attempts, so each refused attempt can be checked against
  // it.
  const std::string before = ReadAt(environment_.devicesPath(), 0, 1 << 16);
  std::string name, devicePath;
  // These targets carry a newline that would add a device line, a tab that would add a field, a
  // carriage return, and a control byte. The last string's length of 30 takes the 29 visible bytes
  // plus the literal's terminating NUL, so it also carries a zero byte.
  const std::string crafted[] = {
      "\\Device\\Harddisk0\\Partition1\ndevice\t\\Device\\Evil\t/etc/shadow",
      "\\Device\\Harddisk0\\Partition1\ttype=0x07",
      std::string("\\Device\\Harddisk0\\Partition1\r"),
      std::string("\\Device\\Harddisk0\\Partition1\x01", 30),
  };
  for (const std::string& target : crafted) {
    EXPECT_EQ(DefineFormatAlias(target.c_str(), name, devicePath), 6053);
    EXPECT_EQ(ReadAt(environment_.devicesPath(), 0, 1 << 16), before) << "the map is unchanged";
  }
  // The \Device\Evil line that the first target tried to add is not served.
  EXPECT_EQ(ReadThrough("\\Device\\Evil", 4, 0), "<failed>");
  // Lines with control characters that a hand-edited map holds are not taken either.
  DeviceMap map = DeviceMap::Parse("device\t\\Device\\A\x01\t/x\ndevice\t\\Device\\B\t/y\n");
  ASSERT_EQ(map.devices().size(), 1u);
  EXPECT_EQ(map.devices()[0].name, "\\Device\\B");
  EXPECT_TRUE(map.FieldsArePrintable());
  // SetAlias stores a target with a newline all the same, and only FieldsArePrintable reports it,
  // so this check is separate from setting the alias.
  map.SetAlias("\\DosDevices\\G:", "\\Device\\B\n");
  EXPECT_FALSE(map.FieldsArePrintable());
}

}  // namespace
}  // namespace vesp::driver
