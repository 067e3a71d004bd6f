// Folders that live long, through the real stand-in and FUSE. A new entry takes the first
// run of free slots that fits, as on a local FAT file system: a folder of four names in a
// subfolder and in the FAT32 root, one of them made and removed again and again, keeps its
// size, and mtools lists a new name where an old one went. On a FAT32 volume whose root
// and subfolder have reached 65,536 slots, files made and removed again and again, and a
// file renamed back and forth between the two, keep finding room in the slots of deleted
// entries; a folder full of entries in use takes new names where some were deleted,
// refuses one more with ENOSPC, and mtools lists it. fsck.fat -n finds each volume clean.
// (The FAT layer's tests run such cycles far longer.)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/testing/mounting_test.h"
#include "driver_engine/testing/test_environment.h"
#include "raw_engine/fat/testing/fat_tools.h"
#include "raw_engine/fat/testing/full_folders.h"
#include "raw_engine/fat/testing/tree_listing.h"

namespace vesp::driver {
namespace {

using testing::ReadFile;
using testing::WriteFile;
using vesp::fat_testing::Utf8;

constexpr int kWatchdogSeconds = 240;
const char kPassword[] = "slots of deleted entries";

// Names of both kinds in turn: a long name of three slots, an 8.3 name of one.
std::string Name(int i) {
  return Utf8(i % 2 == 0 ? vesp::fat_testing::Numbered("temporary file %d.tmp", i)
                         : vesp::fat_testing::Numbered("TMP%05d.TMP", i));
}

class MountSlotReuseTest : public testing::MountingTest {
 protected:
  MountSlotReuseTest() : MountingTest(kWatchdogSeconds) {}

  // Mounts a container of the volume whose root and "sub" have reached the limit, holding
  // nothing (`deleted`) or full; its drive.
  std::string MountFull(bool deleted) {
    folders_ = vesp::fat_testing::MakeFullFolders(deleted);
    EXPECT_FALSE(folders_.image.empty());
    const std::string image = environment_.Path("plain.img");
    EXPECT_TRUE(vesp::fat_testing::WriteWholeFile(image, folders_.image));
    EXPECT_TRUE(testing::MakeContainer(image, container_, kPassword));
    int32_t option = 0;
    EXPECT_EQ(Mount("F", container_.c_str(), &option, kPassword), 0);
    return Drive('F');
  }

  // Unmounted, the volume is clean and mtools lists `tree` (and "sub").
  void ExpectClean(std::vector<std::string> tree) {
    const std::string out = environment_.Path("out.img");
    ASSERT_NO_FATAL_FAILURE(UnmountAndCheck("F", container_, kPassword, out, 120));
    tree.push_back("::/sub/");
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(vesp::fat_testing::MdirTree(out), tree);
  }

  vesp::fat_testing::FullFolders folders_;
  std::string container_ = environment_.Path("full.twly");
};

TEST_F(MountSlotReuseTest, ChurnKeepsAFolderAsSmallAsItsNames) {
  if (!Ready()) return;
  const std::string image = environment_.Path("plain.img");
  ASSERT_EQ(
      testing::RunBounded({testing::Tool("mkfs.fat"), "-C", "-F", "32", "-s", "1", image, "36864"}),
      0);
  ASSERT_TRUE(testing::MakeContainer(image, container_, kPassword));
  int32_t option = 0;
  ASSERT_EQ(Mount("F", container_.c_str(), &option, kPassword), 0);
  const std::string drive = Drive('F');
  ASSERT_EQ(mkdir((drive + "/sub").c_str(), 0700), 0);
  auto size = [&](const std::string& folder) {
    struct stat info {};
    EXPECT_EQ(stat((drive + "/" + folder).c_str(), &info), 0);
    return info.st_size;
  };
  std::vector<std::string> tree;
  for (const std::string folder : {"", "sub/"}) {
    for (int k = 0; k < 3; ++k) {
      const std::string kept = folder + "kept document " + std::to_string(k) + ".txt";
      ASSERT_TRUE(WriteFile(drive + "/" + kept, "kept"));
      tree.push_back("::/" + kept);
    }
    off_t early = 0;
    for (int i = 0; i < 600; ++i) {
      const std::string path = drive + "/" + folder + Name(i);
      ASSERT_TRUE(WriteFile(path, "cycle " + std::to_string(i))) << path << ": " << errno;
      ASSERT_EQ(unlink(path.c_str()), 0) << path;
      if (i + 1 == 100) early = size(folder);
    }
    EXPECT_EQ(size(folder), early) << folder;
    EXPECT_EQ(size(folder), 512) << folder << ": one cluster holds four names";
  }
  // A name made where one went, as mtools lists it.
  ASSERT_EQ(unlink((drive + "/sub/kept document 1.txt").c_str()), 0);
  ASSERT_TRUE(WriteFile(drive + "/sub/NEW.TXT", "in its place"));
  tree.erase(std::find(tree.begin(), tree.end(), "::/sub/kept document 1.txt"));
  tree.push_back("::/sub/NEW.TXT");
  const std::string out = environment_.Path("churned.img");
  ASSERT_NO_FATAL_FAILURE(UnmountAndCheck("F", container_, kPassword, out, 120));
  const vesp::fat_testing::ToolResult listed = vesp::fat_testing::Mdir(out, "/sub");
  EXPECT_EQ(listed.output,
            "::/sub/kept document 0.txt\n::/sub/NEW.TXT\n::/sub/kept document 2.txt\n");
  tree.push_back("::/sub/");
  std::sort(tree.begin(), tree.end());
  EXPECT_EQ(vesp::fat_testing::MdirTree(out), tree);
}

TEST_F(MountSlotReuseTest, CreateAndDeleteCyclesPastTheLimit) {
  if (!Ready()) return;
  const std::string drive = MountFull(true);
  std::vector<std::string> tree;
  for (const std::string folder : {"", "sub/"}) {
    for (int i = 0; i < 120; ++i) {
      const std::string path = drive + "/" + folder + Name(i);
      ASSERT_TRUE(WriteFile(path, "cycle " + std::to_string(i))) << path << ": " << errno;
      ASSERT_EQ(unlink(path.c_str()), 0) << path;
    }
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(WriteFile(drive + "/" + folder + Name(i), "kept"));
      tree.push_back("::/" + folder + Name(i));
    }
  }
  ExpectClean(tree);
}

TEST_F(MountSlotReuseTest, RenamesBackAndForthPastTheLimit) {
  if (!Ready()) return;
  const std::string drive = MountFull(true);
  std::string at = Name(0);
  ASSERT_TRUE(WriteFile(drive + "/" + at, "moved around"));
  for (int i = 1; i < 120; ++i) {
    const std::string to = (i % 2 == 1 ? "sub/" : "") + Name(i);
    ASSERT_EQ(rename((drive + "/" + at).c_str(), (drive + "/" + to).c_str()), 0)
        << at << " -> " << to << ": " << errno;
    at = to;
  }
  EXPECT_EQ(ReadFile(drive + "/" + at), "moved around");
  ExpectClean({"::/" + at});
}

TEST_F(MountSlotReuseTest, FullFolderTakesRunsInItsMiddle) {
  if (!Ready()) return;
  const std::string drive = MountFull(false);
  std::vector<std::string> tree;
  for (const std::u16string& name : folders_.rootNames) {
    if (name != u"sub") tree.push_back("::/" + Utf8(name));
  }
  errno = 0;
  EXPECT_FALSE(WriteFile(drive + "/sub/" + Name(0), "no room"));
  EXPECT_EQ(errno, ENOSPC);
  // Three of the longest names go from the middle: 63 slots for 18 long names of three
  // slots and 9 8.3 names, and then no more.
  const std::vector<std::u16string>& names = folders_.subNames;
  for (size_t k = 0; k < names.size(); ++k) {
    const std::string name = Utf8(names[k]);
    if (k == 400 || k == 1400 || k == 2400) {
      ASSERT_EQ(unlink((drive + "/sub/" + name).c_str()), 0) << name;
    } else {
      tree.push_back("::/sub/" + name);
    }
  }
  for (int i = 0; i < 27; ++i) {
    const std::string name =
        i < 18 ? Name(2 * i) : Utf8(vesp::fat_testing::Numbered("MORE%04d.DAT", i));
    ASSERT_TRUE(WriteFile(drive + "/sub/" + name, "in the middle")) << name << ": " << errno;
    tree.push_back("::/sub/" + name);
  }
  errno = 0;
  EXPECT_FALSE(WriteFile(drive + "/sub/LAST.DAT", "no room"));
  EXPECT_EQ(errno, ENOSPC);
  ExpectClean(tree);
}

}  // namespace
}  // namespace vesp::driver
