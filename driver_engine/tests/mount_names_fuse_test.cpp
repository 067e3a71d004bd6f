// Renames and names through the real stand-in and FUSE, as a local FAT file system answers
// them: a rename replaces what it lands on (files and folders, in one folder and across
// folders, also where the target folder holds the source's name or the short name the
// new entry would take), a name in another case is the same entry for every call, and
// entries other systems made under names we would not make open, change, rename away and
// delete. Each row has a small volume of its own, checked with fsck.fat -n once it is
// unmounted.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/testing/mounting_test.h"
#include "driver_engine/testing/test_environment.h"
#include "raw_engine/fat/testing/foreign_names.h"

namespace vesp::driver {
namespace {

using testing::BinaryDir;
using testing::Errno;
using testing::FreeBlocks;
using testing::MountsUnder;
using testing::PathExists;
using testing::ReadFile;
using testing::RunBounded;
using testing::StandIn;
using testing::TempEnvironment;
using testing::Tool;
using testing::Upper;
using testing::WriteFile;

constexpr int kWatchdogSeconds = 90;
const char kPassword[] = "names";

// The names in a folder, "." and ".." left out.
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return {"<does not open>"};
  // Bounded: the volumes of these tests hold a few entries per folder.
  for (int i = 0; i < 1000; ++i) {
    const dirent* entry = readdir(listing);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(listing);
  return names;
}

ino_t Inode(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A container of its own per row: a FAT16 volume of 8 MiB with 512-byte clusters, filled
// by `prepare` (mtools and the tests' image editor) before it is encrypted, mounted as F.
class MountNamesTest : public testing::MountingTest {
 protected:
  MountNamesTest() : MountingTest(kWatchdogSeconds) {}

  // Makes the volume, lets `prepare` fill its image, and mounts it; the drive's folder.
  std::string MountNew(const std::function<bool(const std::string& image)>& prepare = {}) {
    const std::string image = environment_.Path("plain.img");
    container_ = environment_.Path("names.twly");
    unlink(image.c_str());
    unlink(container_.c_str());
    EXPECT_EQ(RunBounded({Tool("mkfs.fat"), "-C", "-F", "16", "-s", "1", image, "8192"}), 0);
    if (prepare) {
      EXPECT_TRUE(prepare(image));
    }
    EXPECT_TRUE(testing::MakeContainer(image, container_, kPassword));
    int32_t option = 0;
    EXPECT_EQ(Mount("F", container_.c_str(), &option, kPassword), 0);
    return environment_.runtime() + "/F";
  }

  // Unmounts and checks the volume with fsck.fat -n.
  void UnmountAndCheck() {
    MountingTest::UnmountAndCheck("F", container_, kPassword, environment_.Path("out.img"));
  }

  std::string container_;
};

// ---- Renames that land: one row per kind, target, place and short names ----

enum class Kind { kFile, kFolder };
enum class Target { kAbsent, kPresent, kOpen, kOpenUnderAnotherCase };
enum class Place { kSameFolder, kOtherFolder, kOtherFolderHoldingTheSourceName };

struct RenameRow {
  Kind kind;
  Target target;
  Place place;
  // Long names whose short names the folders hold already: the target's new short name
  // must be planned around one taken there.
  bool shortNameClash;
};

std::string RowName(const RenameRow& row) {
  static const char* kinds[] = {"File", "Folder"};
  static const char* targets[] = {"OverNothing", "OverPresent", "OverOpen", "OverOpenOtherCase"};
  static const char* places[] = {"SameFolder", "OtherFolder", "FolderHoldingSourceName"};
  return std::string(kinds[int(row.kind)]) + targets[int(row.target)] + places[int(row.place)] +
         (row.shortNameClash ? "ShortNameTaken" : "");
}

void PrintTo(const RenameRow& row, std::ostream* out) { *out << RowName(row); }

std::vector<RenameRow> RenameRows() {
  std::vector<RenameRow> rows;
  for (Kind kind : {Kind::kFile, Kind::kFolder}) {
    for (Target target :
         {Target::kAbsent, Target::kPresent, Target::kOpen, Target::kOpenUnderAnotherCase}) {
      for (Place place :
           {Place::kSameFolder, Place::kOtherFolder, Place::kOtherFolderHoldingTheSourceName}) {
        for (bool clash : {false, true}) rows.push_back({kind, target, place, clash});
      }
    }
  }
  return rows;
}

class MountRenameTest : public MountNamesTest, public ::testing::WithParamInterface<RenameRow> {};

TEST_P(MountRenameTest, ReplacesWhatItLandsOnAndKeepsEverythingElse) {
  const RenameRow& row = GetParam();
  const std::string drive = MountNew();
  const bool folder = row.kind == Kind::kFolder;
  const std::string sourceName = row.shortNameClash ? "Long source name.txt" : "x";
  const std::string targetName = row.shortNameClash ? "Long target name.txt" : "y";
  const std::string a = drive + "/a", b = drive + "/b";
  const std::string into = row.place == Place::kSameFolder ? a : b;
  const std::string source = a + "/" + sourceName, target = into + "/" + targetName;
  ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
  // Made first, so that it takes the short name the target's long name leads to.
  const std::string clash = into + "/Long target name 1.txt";
  if (row.shortNameClash) WriteFile(clash, "takes LONGTA~1.TXT\n");
  if (folder) {
    ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
    WriteFile(source + "/inner", "inner of the source\n");
  } else {
    WriteFile(source, "the source\n");
  }
  const std::string namesake = b + "/" + sourceName;
  if (row.place == Place::kOtherFolderHoldingTheSourceName) {
    if (folder) {
      ASSERT_EQ(mkdir(namesake.c_str(), 0700), 0);
      WriteFile(namesake + "/own", "b's own\n");
    } else {
      WriteFile(namesake, "b's own\n");
    }
  }
  const ino_t sourceInode = Inode(source);
  ASSERT_NE(sourceInode, 0u);
  const uint64_t freeWithoutTarget = FreeBlocks(drive);
  int held = -1;
  if (row.target != Target::kAbsent) {
    if (folder) {
      ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    } else {
      WriteFile(target, "the old target\n");
    }
    if (row.target != Target::kPresent) {
      const std::string spelling =
          row.target == Target::kOpen ? target : into + "/" + Upper(targetName);
      held =
          open(spelling.c_str(), folder ? O_RDONLY | O_DIRECTORY | O_CLOEXEC : O_RDWR | O_CLOEXEC);
      ASSERT_GE(held, 0) << spelling;
    }
  }

  ASSERT_EQ(rename(source.c_str(), target.c_str()), 0) << strerror(errno);

  EXPECT_FALSE(PathExists(source));
  if (folder) {
    EXPECT_EQ(Names(target), std::set<std::string>{"inner"});
    EXPECT_EQ(ReadFile(target + "/inner"), "inner of the source\n");
  } else {
    EXPECT_EQ(ReadFile(target), "the source\n");
  }
  EXPECT_EQ(Inode(target), sourceInode) << "the moved entry keeps its inode number";
  std::set<std::string> expected = {targetName};
  if (row.shortNameClash) expected.insert("Long target name 1.txt");
  if (row.place == Place::kSameFolder) {
    EXPECT_EQ(Names(a), expected);
  } else {
    if (row.place == Place::kOtherFolderHoldingTheSourceName) {
      expected.insert(sourceName);
      EXPECT_EQ(folder ? ReadFile(namesake + "/own") : ReadFile(namesake), "b's own\n");
    }
    EXPECT_EQ(Names(b), expected);
    EXPECT_TRUE(Names(a).empty());
  }
  if (row.shortNameClash) {
    EXPECT_EQ(ReadFile(clash), "takes LONGTA~1.TXT\n");
  }
  if (held >= 0) {
    if (!folder) {
      // The replaced file lives on with its handle, as one unlinked while open.
      char bytes[32] = {};
      EXPECT_EQ(pread(held, bytes, sizeof bytes, 0), 15);
      EXPECT_EQ(std::string(bytes, 15), "the old target\n");
      EXPECT_EQ(pwrite(held, "still written", 13, 0), 13);
      EXPECT_EQ(pread(held, bytes, sizeof bytes, 0), 15);
      EXPECT_EQ(std::string(bytes, 15), "still writtent\n");
      if (row.target == Target::kOpen) {
        // (The kernel asks for the attributes of an open file by its name alone: under
        // another spelling than the one it was opened by, that name is the new entry's.)
        struct stat info {};
        ASSERT_EQ(fstat(held, &info), 0);
        EXPECT_EQ(info.st_size, 15);
      }
    }
    EXPECT_EQ(close(held), 0);
    if (!folder) {
      EXPECT_EQ(ReadFile(target), "the source\n");
    }
  }
  EXPECT_EQ(FreeBlocks(drive), freeWithoutTarget) << "the replaced entry's clusters are free";
  UnmountAndCheck();
}

INSTANTIATE_TEST_SUITE_P(Rows, MountRenameTest, ::testing::ValuesIn(RenameRows()),
                         [](const auto& info) { return RowName(info.param); });

// ---- Renames that are refused: both names and both contents stay as they were ----

struct RefusedRow {
  const char* name;
  const char* source;  // a path on the volume prepared below
  const char* target;
  int error;
  bool noReplace = false;
};

// The volume: a file "f", a file "g", an empty folder "empty", a folder "full" holding
// "full/kept", a folder "tree" holding "tree/sub".
const RefusedRow kRefused[] = {
    {"FileOntoAFolderIsEisdir", "f", "full", EISDIR},
    {"FileOntoAnEmptyFolderIsEisdir", "f", "empty", EISDIR},
    {"FolderOntoAFileIsEnotdir", "empty", "f", ENOTDIR},
    {"FolderOntoAFullFolderIsEnotempty", "empty", "full", ENOTEMPTY},
    {"FolderIntoItsOwnTreeIsEinval", "tree", "tree/sub/moved", EINVAL},
    {"FolderIntoItselfIsEinval", "tree", "tree/tree", EINVAL},
    {"NoReplaceOntoAFileIsEexist", "f", "g", EEXIST, true},
    {"NoReplaceOntoAnotherCaseIsEexist", "f", "G", EEXIST, true},
    {"ANameFatCannotHoldIsEinval", "f", "a:b", EINVAL},
    {"ADeviceNameIsEinval", "f", "full/com1.txt", EINVAL},
    {"AMissingFolderIsEnoent", "f", "missing/f", ENOENT},
};

class MountRefusedRenameTest : public MountNamesTest,
                               public ::testing::WithParamInterface<RefusedRow> {};

TEST_P(MountRefusedRenameTest, LeavesBothNamesAsTheyWere) {
  const RefusedRow& row = GetParam();
  const std::string drive = MountNew();
  WriteFile(drive + "/f", "file f\n");
  WriteFile(drive + "/g", "file g\n");
  ASSERT_EQ(mkdir((drive + "/empty").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((drive + "/full").c_str(), 0700), 0);
  WriteFile(drive + "/full/kept", "kept\n");
  ASSERT_EQ(mkdir((drive + "/tree").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((drive + "/tree/sub").c_str(), 0700), 0);
  const std::string source = drive + "/" + row.source, target = drive + "/" + row.target;
  if (row.noReplace) {
    EXPECT_FAILS_WITH(
        renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE), row.error);
  } else {
    EXPECT_FAILS_WITH(rename(source.c_str(), target.c_str()), row.error);
  }
  EXPECT_EQ(Names(drive), (std::set<std::string>{"empty", "f", "full", "g", "tree"}));
  EXPECT_EQ(ReadFile(drive + "/f"), "file f\n");
  EXPECT_EQ(ReadFile(drive + "/g"), "file g\n");
  EXPECT_EQ(Names(drive + "/full"), std::set<std::string>{"kept"});
  EXPECT_EQ(ReadFile(drive + "/full/kept"), "kept\n");
  EXPECT_TRUE(Names(drive + "/empty").empty());
  EXPECT_EQ(Names(drive + "/tree"), std::set<std::string>{"sub"});
  UnmountAndCheck();
}

INSTANTIATE_TEST_SUITE_P(Rows, MountRefusedRenameTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Another case is the same entry ----

TEST_F(MountNamesTest, ANameInAnotherCaseIsTheSameEntryForEveryCall) {
  const std::string drive = MountNew();
  const std::string lower = drive + "/a.txt", upper = drive + "/A.TXT", mixed = drive + "/a.Txt";
  struct stat info {};
  // The kernel is told the name is missing before any spelling of it exists.
  EXPECT_FAILS_WITH(stat(upper.c_str(), &info), ENOENT);
  EXPECT_FAILS_WITH(stat(lower.c_str(), &info), ENOENT);
  WriteFile(lower, "important\n");
  // Asked again within the entry timeout, the other spelling finds the file.
  ASSERT_EQ(stat(upper.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 10);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(ReadFile(upper), "important\n");
  // Appending through another spelling (O_CREAT without O_TRUNC, as ">>" does) keeps
  // what the file held.
  int fd = open(upper.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "more\n", 5), 5);
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(ReadFile(lower), "important\nmore\n");
  EXPECT_EQ(ReadFile(mixed), "important\nmore\n");
  ASSERT_EQ(RunBounded({"sh", "-c", "printf 'shell\\n' >> \"$1\"", "sh", drive + "/A.txt"}), 0);
  EXPECT_EQ(ReadFile(lower), "important\nmore\nshell\n");
  // A create without O_TRUNC opens the file as it is; O_EXCL refuses it.
  fd = open(mixed.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  char first[9] = {};
  EXPECT_EQ(read(fd, first, 9), 9);
  EXPECT_EQ(std::string(first, 9), "important");
  EXPECT_EQ(close(fd), 0);
  EXPECT_FAILS_WITH(open((drive + "/A.tXt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600),
                    EEXIST);
  EXPECT_FAILS_WITH(mkdir((drive + "/A.TxT").c_str(), 0700), EEXIST);
  EXPECT_EQ(ReadFile(lower), "important\nmore\nshell\n");
  EXPECT_EQ(Names(drive), std::set<std::string>{"a.txt"});
  // O_TRUNC empties it, whichever spelling.
  fd = open((drive + "/A.Txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "new\n", 4), 4);
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(ReadFile(lower), "new\n");
  // Removed through one spelling, it is gone for another one asked afterwards.
  ASSERT_EQ(unlink((drive + "/A.TXT").c_str()), 0);
  EXPECT_FAILS_WITH(stat((drive + "/a.TXT").c_str(), &info), ENOENT);
  EXPECT_TRUE(Names(drive).empty());

  // A folder the same way.
  EXPECT_FAILS_WITH(stat((drive + "/DOCS").c_str(), &info), ENOENT);
  ASSERT_EQ(mkdir((drive + "/docs").c_str(), 0700), 0);
  ASSERT_EQ(stat((drive + "/DOCS").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  WriteFile(drive + "/Docs/inside.txt", "inside\n");
  EXPECT_EQ(ReadFile(drive + "/docs/INSIDE.TXT"), "inside\n");
  EXPECT_EQ(Names(drive + "/DOCS"), std::set<std::string>{"inside.txt"});
  UnmountAndCheck();
}

TEST_F(MountNamesTest, AFolderChangesItsCaseWithPlainMv) {
  const std::string drive = MountNew();
  ASSERT_EQ(mkdir((drive + "/dd").c_str(), 0700), 0);
  WriteFile(drive + "/dd/inside.txt", "inside\n");
  ASSERT_EQ(mkdir((drive + "/dd/deeper").c_str(), 0700), 0);
  const ino_t inode = Inode(drive + "/dd");
  std::string said;
  EXPECT_EQ(RunBounded({"mv", drive + "/dd", drive + "/DD"}, 60, &said), 0) << said;
  EXPECT_EQ(Names(drive), std::set<std::string>{"DD"});
  EXPECT_EQ(Names(drive + "/DD"), (std::set<std::string>{"deeper", "inside.txt"}));
  EXPECT_EQ(ReadFile(drive + "/DD/inside.txt"), "inside\n");
  EXPECT_EQ(Inode(drive + "/DD"), inode);
  // And back, with a mixed spelling; a file the same way.
  EXPECT_EQ(RunBounded({"mv", drive + "/DD", drive + "/Dd"}), 0);
  EXPECT_EQ(Names(drive), std::set<std::string>{"Dd"});
  EXPECT_EQ(RunBounded({"mv", drive + "/Dd/inside.txt", drive + "/Dd/INSIDE.TXT"}), 0);
  EXPECT_EQ(Names(drive + "/Dd"), (std::set<std::string>{"INSIDE.TXT", "deeper"}));
  // Into itself by its own spelling stays refused.
  EXPECT_NE(RunBounded({"mv", drive + "/Dd", drive + "/Dd/deeper"}), 0);
  EXPECT_EQ(Names(drive), std::set<std::string>{"Dd"});
  UnmountAndCheck();
}

TEST_F(MountNamesTest, ARenameOntoTheEntryItselfChangesNothing) {
  const std::string drive = MountNew();
  WriteFile(drive + "/Long name here.txt", "kept\n");
  // Its short name reaches the same entry: nothing to do.
  ASSERT_EQ(rename((drive + "/Long name here.txt").c_str(), (drive + "/LONGNA~1.TXT").c_str()), 0);
  ASSERT_EQ(
      rename((drive + "/Long name here.txt").c_str(), (drive + "/Long name here.txt").c_str()), 0);
  EXPECT_EQ(Names(drive), std::set<std::string>{"Long name here.txt"});
  EXPECT_EQ(ReadFile(drive + "/LONGNA~1.TXT"), "kept\n");
  UnmountAndCheck();
}

// ---- Names other systems made that we would not make ----

class MountForeignNameTest : public MountNamesTest,
                             public ::testing::WithParamInterface<std::string> {};

TEST_P(MountForeignNameTest, OpensChangesRenamesAwayAndDeletes) {
  const std::string& name = GetParam();
  const std::string drive =
      MountNew([](const std::string& image) { return fat_testing::PutForeignNames(image); });
  const std::string path = drive + "/" + name;
  EXPECT_EQ(Names(drive).count(name), 1u);
  EXPECT_EQ(ReadFile(path), fat_testing::ForeignContent(name));
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(pwrite(fd, "HELD", 4, 0), 4);
  EXPECT_EQ(close(fd), 0);
  // As a program that saves opens it: O_CREAT, and O_TRUNC.
  fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(write(fd, "added\n", 6), 6);
  EXPECT_EQ(close(fd), 0);
  std::string expected = fat_testing::ForeignContent(name);
  expected.replace(0, 4, "HELD");
  expected += "added\n";
  EXPECT_EQ(ReadFile(path), expected);
  fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(write(fd, "saved\n", 6), 6);
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(ReadFile(path), "saved\n");
  // Renamed away; giving the name back would make it, which stays refused.
  const std::string away = drive + "/renamed away.txt";
  ASSERT_EQ(rename(path.c_str(), away.c_str()), 0) << strerror(errno);
  EXPECT_EQ(ReadFile(away), "saved\n");
  EXPECT_FAILS_WITH(rename(away.c_str(), path.c_str()), EINVAL);
  EXPECT_FAILS_WITH(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), EINVAL);
  // Another entry of such a name goes by its name.
  for (const std::string& other : fat_testing::ForeignNames()) {
    if (other != name) {
      EXPECT_EQ(unlink((drive + "/" + other).c_str()), 0) << other << ": " << strerror(errno);
    }
  }
  EXPECT_EQ(Names(drive), std::set<std::string>{"renamed away.txt"});
  UnmountAndCheck();
}

INSTANTIATE_TEST_SUITE_P(Names, MountForeignNameTest,
                         ::testing::ValuesIn(fat_testing::ForeignNames()), [](const auto& info) {
                           std::string id;
                           for (char c : info.param)
                             id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return id;
                         });

}  // namespace
}  // namespace vesp::driver
