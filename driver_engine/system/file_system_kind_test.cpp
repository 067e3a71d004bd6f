// The file-system table: magic numbers and mount-table names, the mountinfo reader
// against findmnt, and the answers for real paths and for names without a drive.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "driver_engine/system/file_system_kind.h"

namespace vesp::driver {
namespace {

// Each case pairs a magic number with whether the table knows it and, when known, its two traits;
// FUSE and unknown magics both expect nullopt, which sends the caller to the mount table.
TEST(FileSystemTable, MagicNumbersNameWhatAContainerNeeds) {
  struct Case {
    uint64_t magic;
    bool known, sparse, large;
  };
  const Case cases[] = {
      {0xEF53, true, true, true},         // ext4
      {0x01021994, true, true, true},     // tmpfs
      {0x58465342, true, true, true},     // xfs
      {0x7366746E, true, true, true},     // ntfs3
      {0x4D44, true, false, false},       // vfat
      {0x2011BAB0, true, false, false},   // exfat
      {0x65735546, false, false, false},  // fuse: asks the mount table
      {0x12345678, false, false, false},
  };
  for (const Case& c : cases) {
    const auto traits = TraitsOfMagic(c.magic);
    // ASSERT ends the whole test at the first case whose presence is wrong; the hex manipulator
    // prints the magic in the failure message.
    ASSERT_EQ(traits.has_value(), c.known) << std::hex << c.magic;
    // Unknown cases carry no traits, so their sparse and large fields are never compared.
    if (!traits) continue;
    EXPECT_EQ(traits->sparseFiles, c.sparse) << std::hex << c.magic;
    EXPECT_EQ(traits->largeFiles, c.large) << std::hex << c.magic;
  }
}

// A fuse. or fuseblk. name is judged by its subtype; a bare fuseblk, a subtype the table does not
// know and the empty name all say nothing.
TEST(FileSystemTable, MountTypesNameFuseFileSystems) {
  EXPECT_FALSE(TraitsOfMountType("vfat")->sparseFiles);
  EXPECT_FALSE(TraitsOfMountType("fuse.exfat")->largeFiles);
  EXPECT_FALSE(TraitsOfMountType("fuseblk.fusefat")->sparseFiles);
  EXPECT_FALSE(TraitsOfMountType("fuse.vesp")->largeFiles);  // our own mounts: FAT
  EXPECT_TRUE(TraitsOfMountType("fuse.ntfs-3g")->sparseFiles);
  EXPECT_TRUE(TraitsOfMountType("ntfs3")->largeFiles);
  EXPECT_FALSE(TraitsOfMountType("fuseblk").has_value());
  EXPECT_FALSE(TraitsOfMountType("fuse.sshfs").has_value());
  EXPECT_FALSE(TraitsOfMountType("").has_value());
}

// The first line has optional fields before the "-" separator and an escaped space in its mount
// point; the parser must skip to the separator and undo the \040.
TEST(FileSystemTable, MountInfoLinesParseAndRefuse) {
  auto entry = ParseMountInfoLine(
      "36 35 98:0 /mnt1 /mnt/my\\040disk rw,noatime master:1 shared:7 - vfat /dev/sdb1 rw");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->major, 98u);
  EXPECT_EQ(entry->minor, 0u);
  EXPECT_EQ(entry->mountPoint, "/mnt/my disk");
  EXPECT_EQ(entry->type, "vfat");
  entry = ParseMountInfoLine("27 1 254:0 / / rw,relatime - ext4 /dev/vda rw");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->type, "ext4");
  // Refused forms in order: empty text, no "-" separator, a device without a colon, non-numeric
  // major and minor, nothing after the separator, and a major too large for 32 bits.
  for (const char* bad : {"", "27 1 254:0 / / rw,relatime ext4 /dev/vda rw",
                          "27 1 2540 / / rw - ext4 x y", "27 1 a:b / / rw - ext4 x y",
                          "27 1 254:0 / / rw -", "27 1 99999999999:0 / / rw - ext4 x y"}) {
    EXPECT_FALSE(ParseMountInfoLine(bad).has_value()) << bad;
  }
}

// Device 0:50 is listed twice, tmpfs at /a and later vfat at /c, and the later line wins; the
// garbage line is skipped rather than ending the scan, so 0:51 after it is still found.
TEST(FileSystemTable, TheUppermostMountOfADeviceAnswers) {
  const std::string table =
      "20 1 0:50 / /a rw - tmpfs tmpfs rw\n"
      "garbage\n"
      "21 20 0:51 / /a/b rw - fuse.exfat /dev/sdc1 rw\n"
      "22 1 0:50 / /c rw - vfat /dev/sdd1 rw";
  EXPECT_EQ(MountTypeOfDevice(table, 0, 50), "vfat");
  EXPECT_EQ(MountTypeOfDevice(table, 0, 51), "fuse.exfat");
  EXPECT_FALSE(MountTypeOfDevice(table, 0, 52).has_value());
}

// Stacked layers count each; a mount point matches only as a whole, escapes undone.
TEST(FileSystemTable, MountsAtAPointCountEachLayer) {
  // Two stacked fuse.vesp layers at "/media/a b", a garbage line that only contains the path, a
  // vfat at the prefix /media/a and one in a subfolder.
  const std::string table =
      "20 1 0:50 / /media/a\\040b rw - fuse.vesp c rw\n"
      "21 20 0:51 / /media/a\\040b rw - fuse.vesp c rw\n"
      "garbage /media/a\\040b\n"
      "22 1 0:52 / /media/a rw - vfat /dev/sdd1 rw\n"
      "23 1 0:53 / /media/a\\040b/c rw - vfat /dev/sdd2 rw";
  EXPECT_EQ(MountCountIn(table, "/media/a b"), 2);
  EXPECT_EQ(MountCountIn(table, "/media/a"), 1);
  // The escaped spelling matches nothing because points are compared unescaped, and /media is only
  // a prefix of listed points.
  EXPECT_EQ(MountCountIn(table, "/media/a\\040b"), 0);
  EXPECT_EQ(MountCountIn(table, "/media"), 0);
  EXPECT_GE(MountCountIn(ReadMountInfo(), "/proc"), 1);
}

// The file-system type findmnt reports for the mount holding path, or empty when findmnt cannot
// run or prints nothing.
std::string FindmntType(const std::string& path) {
  const std::string command = "findmnt -n -o FSTYPE --target '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::string();
  std::array<char, 256> line{};
  std::string out;
  while (fgets(line.data(), line.size(), pipe) != nullptr) out += line.data();
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // Several mounts on one folder: the last is the one in use.
  const size_t lastLine = out.find_last_of('\n');
  // "tmpfs\nvfat" gives "vfat", the same last-mount rule MountTypeOfDevice keeps.
  return lastLine == std::string::npos ? out : out.substr(lastLine + 1);
}

// For each path that exists and that findmnt can type, stat's device number is looked up in the
// same mountinfo text and must give findmnt's type.
TEST(FileSystemTable, MountTableAgreesWithFindmnt) {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  int compared = 0;
  for (const char* path : {"/", "/proc", "/sys", "/dev", "/dev/shm", "/tmp"}) {
    struct stat st {};
    if (stat(path, &st) != 0) continue;
    const std::string expected = FindmntType(path);
    if (expected.empty()) continue;
    EXPECT_EQ(MountTypeOfDevice(text.str(), major(st.st_dev), minor(st.st_dev)), expected) << path;
    ++compared;
  }
  // The test is skipped only when not one path could be compared.
  if (compared == 0) GTEST_SKIP() << "findmnt is not available";
}

TEST(FileSystemTable, PathsAnswerForTheirDrive) {
  FileSystemTraits traits;
  // A null path gives 90, while the empty string gives 1 because it has nothing to examine.
  EXPECT_EQ(FileSystemTraitsOf(nullptr, traits), 90);
  EXPECT_EQ(FileSystemTraitsOf("", traits), 1);
  // Names without a drive part give 93, and DriveSupportsSparseFiles passes that status through
  // unchanged.
  EXPECT_EQ(FileSystemTraitsOf("\\\\server\\share\\file.twl", traits), 93);
  EXPECT_EQ(FileSystemTraitsOf("\\Device\\Harddisk0\\Partition1", traits), 93);
  EXPECT_EQ(DriveSupportsSparseFiles("\\\\server\\share\\file.twl"), 93);
  // tmpfs and the build's own file system keep holes; a target that does not exist yet
  // answers for the folder that will hold it, even several levels down.
  for (const char* path : {"/dev/shm", "/dev/shm/not-there/nor-this/x.twl", "."}) {
    // The second path is missing three levels below /dev/shm, so /dev/shm, its nearest existing
    // folder, answers.
    EXPECT_EQ(FileSystemTraitsOf(path, traits), 0) << path;
    EXPECT_TRUE(traits.sparseFiles) << path;
    EXPECT_TRUE(traits.largeFiles) << path;
    EXPECT_EQ(DriveSupportsSparseFiles(path), 0) << path;
  }
}

}  // namespace
}  // namespace vesp::driver
