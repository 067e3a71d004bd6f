// Folders that live long. Through the exports a new entry goes at a folder's end while the
// folder can take it there, and once the end reaches the largest size a folder may have
// (65,536 slots), or the volume has no cluster left to grow the folder by, it takes the
// slots of deleted entries. Create and delete cycles and renames back and forth run past
// that point in a subfolder and in the FAT32 root, with long and 8.3 names, once with the
// names the mount holds of its folders and once with plain walks of the folders as the
// exports make them. The mount (a volume that holds names) places a new entry in the first
// run of free slots that fits, as a local FAT file system does: a folder under churn keeps
// the size of the names it holds, and mtools lists a new entry where an old one was.
// fsck.fat -n finds every volume clean and mtools lists what the row holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "raw_engine/fat/fat_file.h"
#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/folder_names.h"
#include "raw_engine/fat/testing/fat_tools.h"
#include "raw_engine/fat/testing/full_folders.h"
#include "raw_engine/fat/testing/mounted_image.h"
#include "raw_engine/fat/testing/tree_listing.h"
#include "raw_engine/fat/volume_ops.h"

using namespace VespRawDetail;
using namespace vesp::fat_testing;

namespace {

constexpr uint32_t kFolderSlots = kMaxFolderBytes / kEntryBytes;

std::u16string Join(const std::u16string& folder, const std::u16string& name) {
  return folder.empty() ? name : folder + u"\\" + name;
}

bool Create(FatVolume& v, const std::u16string& path) {
  return OpenFileStream(v, path, kOpenCreateOrTruncate) != nullptr;
}

// Slots in use or deleted up to the folder's end, as a plain walk finds them.
uint32_t EndSlots(FatVolume& v, const std::u16string& folder) {
  auto stream = OpenClusterStream(v, 1, FolderCluster(v, folder));
  uint32_t end = 0;
  DirEntry entry;
  while (ReadDirEntryInto(v, *stream, entry)) end = stream->Position() / kEntryBytes;
  return end;
}

void ExpectCleanImage(MountedImage& m, const TempDir& dir, const std::vector<std::string>& tree) {
  const std::string image = dir.File("checked.img");
  ASSERT_TRUE(m.Save(image));
  std::string report;
  EXPECT_TRUE(FsckClean(image, &report)) << report;
  EXPECT_EQ(MdirTree(image), tree);
}

// Names of both kinds in turn: a long name of three slots, an 8.3 name of one.
std::u16string Name(int i) {
  return i % 2 == 0 ? Numbered("temporary file %d.tmp", i) : Numbered("TMP%05d.TMP", i);
}

std::string Listed(const std::u16string& path) {
  std::u16string shown = path;
  std::replace(shown.begin(), shown.end(), u'\\', u'/');
  return "::/" + Utf8(shown);
}

// The FAT32 root and a subfolder, each with the names the mount holds of its folders
// (true) or with plain walks of them as the exports make (false).
class SlotReuse : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    for (const bool deleted : {true, false}) {
      FullFolders made = MakeFullFolders(deleted);
      ASSERT_FALSE(made.image.empty());
      (deleted ? emptied_ : full_) = new FullFolders(std::move(made));
    }
  }
  static void TearDownTestSuite() {
    delete emptied_;
    delete full_;
  }
  // Mounts the volume whose root and "sub" have reached the limit: holding nothing
  // (`emptied`) or full. The names each holds.
  const FullFolders& Start(bool emptied) {
    const FullFolders& crafted = emptied ? *emptied_ : *full_;
    EXPECT_TRUE(m_.Mount(crafted.image));
    if (GetParam()) m_.Volume().SetNames(std::make_unique<FolderNames>());
    return crafted;
  }
  FatVolume& V() { return m_.Volume(); }
  // fsck.fat -n finds the volume clean, and mtools lists `tree` (the folder "sub" too).
  void ExpectClean(std::vector<std::string> tree) {
    tree.push_back("::/sub/");
    std::sort(tree.begin(), tree.end());
    const std::string image = checkDir_.File("checked.img");
    ASSERT_TRUE(m_.Save(image, false));
    std::string report;
    EXPECT_TRUE(FsckClean(image, &report)) << report;
    EXPECT_EQ(MdirTree(image), tree);
  }

  static const std::vector<std::u16string> kFolders;
  static FullFolders* emptied_;
  static FullFolders* full_;
  MountedImage m_;
  TempDir checkDir_;
};

const std::vector<std::u16string> SlotReuse::kFolders = {u"", u"sub"};
FullFolders* SlotReuse::emptied_ = nullptr;
FullFolders* SlotReuse::full_ = nullptr;

// Create, delete, create again: a folder never refuses a name while it holds none.
TEST_P(SlotReuse, CreateAndDeleteCyclesPastTheLimit) {
  Start(true);
  std::vector<std::string> tree;
  for (const std::u16string& folder : kFolders) {
    SCOPED_TRACE(Utf8(folder));
    ASSERT_EQ(EndSlots(V(), folder), kFolderSlots);
    for (int i = 0; i < 200; ++i) {
      const std::u16string path = Join(folder, Name(i));
      ASSERT_TRUE(Create(V(), path)) << i << " code " << V().LastError();
      ASSERT_TRUE(DeleteEntry(V(), path)) << i;
    }
    EXPECT_LE(EndSlots(V(), folder), kFolderSlots);
    // Some stay, for mtools to list.
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(Create(V(), Join(folder, Name(i))));
      tree.push_back(Listed(Join(folder, Name(i))));
    }
  }
  ExpectClean(tree);
}

// A file moved back and forth between the root and a subfolder, both of whose ends have
// reached the limit: by the mount's rename, or by the exports' move and rename.
TEST_P(SlotReuse, RenamesBackAndForthPastTheLimit) {
  Start(true);
  ASSERT_TRUE(WriteFileThroughVolume(V(), Name(0), PatternBytes(3000, 7)));
  std::u16string at = Name(0);
  for (int i = 1; i < 200; ++i) {
    const std::u16string into = kFolders[size_t(i % 2)];
    const std::u16string to = Join(into, Name(i));
    if (GetParam()) {
      ASSERT_TRUE(RenameOver(V(), at, to)) << i << " code " << V().LastError();
    } else {
      // The exports move under the same name, then rename within the folder.
      ASSERT_TRUE(MoveEntry(V(), at, into)) << i << " code " << V().LastError();
      ASSERT_TRUE(RenameEntry(V(), Join(into, SplitPath(at).second), Name(i)))
          << i << " code " << V().LastError();
    }
    at = to;
  }
  for (const std::u16string& folder : kFolders) EXPECT_LE(EndSlots(V(), folder), kFolderSlots);
  std::vector<uint8_t> back;
  ASSERT_TRUE(ReadFileThroughVolume(V(), at, &back));
  EXPECT_EQ(back, PatternBytes(3000, 7));
  ExpectClean({Listed(at)});
}

// A folder full up to the limit with entries in use: names deleted in its middle make room
// there, and only there.
TEST_P(SlotReuse, FullFolderTakesRunsInItsMiddle) {
  const FullFolders& crafted = Start(false);
  std::vector<std::string> tree;
  for (size_t f = 0; f < kFolders.size(); ++f) {
    const std::u16string& folder = kFolders[f];
    SCOPED_TRACE(Utf8(folder));
    const std::vector<std::u16string>& names = f == 0 ? crafted.rootNames : crafted.subNames;
    ASSERT_EQ(EndSlots(V(), folder), kFolderSlots);
    EXPECT_FALSE(Create(V(), Join(folder, Name(0))));
    EXPECT_EQ(V().LastError(), kFatFolderFull);
    // Every 500th of the longest names goes: each leaves a run of 21 slots, which six
    // long names of three slots and three 8.3 names fill, wherever each run lies.
    int freed = 0;
    for (size_t k = 0; k < names.size(); ++k) {
      if (names[k] == u"sub") continue;  // listed as the folder it is
      if (k % 500 == 250 && names[k].size() > 12) {
        ASSERT_TRUE(DeleteEntry(V(), Join(folder, names[k])));
        ++freed;
      } else {
        tree.push_back(Listed(Join(folder, names[k])));
      }
    }
    ASSERT_GT(freed, 0);
    for (int i = 0; i < freed * 9; ++i) {
      const std::u16string name =
          i < freed * 6 ? Numbered("temporary file %d.tmp", i) : Numbered("MORE%04d.DAT", i);
      ASSERT_TRUE(Create(V(), Join(folder, name))) << i << " code " << V().LastError();
      tree.push_back(Listed(Join(folder, name)));
    }
    EXPECT_FALSE(Create(V(), Join(folder, u"LAST.DAT")));
    EXPECT_EQ(V().LastError(), kFatFolderFull);
    EXPECT_EQ(EndSlots(V(), folder), kFolderSlots);
  }
  ExpectClean(tree);
}

// The FAT32 root, a FAT32 subfolder and a FAT16 subfolder, each holding three names while a
// fourth comes and goes (long names and 8.3 names in turn): through the mount the folder
// stays at the size it had after the first hundred cycles; through the exports it grows.
TEST(FirstFreeRun, ChurnKeepsAFolderAsSmallAsItsNames) {
  struct Case {
    int fatType;
    uint32_t clusters;
    std::u16string folder;
  };
  const Case cases[] = {{32, 70000, u""}, {32, 70000, u"sub"}, {16, 20000, u"sub"}};
  constexpr int kCycles = 1200;
  for (const Case& c : cases) {
    for (const bool mount : {true, false}) {
      SCOPED_TRACE(std::to_string(c.fatType) + " " + Utf8(c.folder) +
                   (mount ? " mount" : " exports"));
      TempDir dir;
      MountedImage m;
      ASSERT_TRUE(m.Mount(BuildFatImage(c.fatType, c.clusters)));
      FatVolume& v = m.Volume();
      if (mount) v.SetNames(std::make_unique<FolderNames>());
      std::vector<std::string> tree;
      if (!c.folder.empty()) {
        ASSERT_TRUE(MakeFolder(v, c.folder));
        tree.push_back(Listed(c.folder) + "/");
      }
      for (int k = 0; k < 3; ++k) {
        const std::u16string kept = Join(c.folder, Numbered("kept document %d.txt", k));
        ASSERT_TRUE(Create(v, kept));
        tree.push_back(Listed(kept));
      }
      uint64_t early = 0;
      for (int i = 0; i < kCycles; ++i) {
        const std::u16string path = Join(c.folder, Name(i));
        ASSERT_TRUE(Create(v, path)) << i << " code " << v.LastError();
        ASSERT_TRUE(DeleteEntry(v, path)) << i;
        if (i + 1 == 100) {
          FolderShape shape;
          ASSERT_TRUE(ShapeOfFolder(v, FolderCluster(v, c.folder), &shape));
          early = shape.bytes;
        }
      }
      FolderShape late;
      ASSERT_TRUE(ShapeOfFolder(v, FolderCluster(v, c.folder), &late));
      if (mount) {
        EXPECT_EQ(late.bytes, early);
        EXPECT_EQ(late.bytes, v.ClusterSize());  // 16 slots hold it all
        EXPECT_LE(EndSlots(v, c.folder), 2u + 3u * 3u + 3u);
      } else {
        EXPECT_GT(late.bytes, 2 * early);
      }
      std::sort(tree.begin(), tree.end());
      ExpectCleanImage(m, dir, tree);
    }
  }
}

// Names made, three deleted from the middle, new ones made: through the mount each new one
// takes the first run of free slots long enough for it, and mtools lists it there; what
// fits nowhere goes to the end. Through the exports all of them go to the end.
TEST(FirstFreeRun, TakesTheFirstRunThatFits) {
  for (const bool mount : {true, false}) {
    SCOPED_TRACE(mount ? "mount" : "exports");
    TempDir dir;
    MountedImage m;
    ASSERT_TRUE(m.Mount(BuildFatImage(32, 70000)));
    FatVolume& v = m.Volume();
    if (mount) v.SetNames(std::make_unique<FolderNames>());
    ASSERT_TRUE(MakeFolder(v, u"d"));
    // 8.3 names take one slot, "long nm N.txt" two, "a longer name N.txt" three.
    for (const char16_t* name : {u"A.DAT", u"long nm 1.txt", u"B.DAT", u"C.DAT",
                                 u"a longer name 1.txt", u"G.DAT", u"long nm 2.txt", u"D.DAT"})
      ASSERT_TRUE(Create(v, std::u16string(u"d\\") + name));
    for (const char16_t* gone : {u"B.DAT", u"a longer name 1.txt", u"long nm 2.txt"})
      ASSERT_TRUE(DeleteEntry(v, std::u16string(u"d\\") + gone));
    // Three slots: where the longer name was; two: where "long nm 2.txt" was, not where
    // B.DAT was (one slot); one: where B.DAT was; then one more at the end.
    for (const char16_t* name : {u"a longer name 2.txt", u"long nm 3.txt", u"E.DAT", u"F.DAT"})
      ASSERT_TRUE(Create(v, std::u16string(u"d\\") + name)) << v.LastError();
    const std::string image = dir.File("order.img");
    ASSERT_TRUE(m.Save(image));
    std::string report;
    EXPECT_TRUE(FsckClean(image, &report)) << report;
    const ToolResult listed = Mdir(image, "/d");
    ASSERT_EQ(listed.exitCode, 0);
    std::vector<std::string> order;
    std::stringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) {
      const size_t slash = line.rfind('/');
      if (slash != std::string::npos && slash + 1 < line.size())
        order.push_back(line.substr(slash + 1));
    }
    const std::vector<std::string> mountOrder = {
        "A.DAT", "long nm 1.txt", "E.DAT", "C.DAT", "a longer name 2.txt",
        "G.DAT", "long nm 3.txt", "D.DAT", "F.DAT"};
    const std::vector<std::string> exportsOrder = {
        "A.DAT",         "long nm 1.txt", "C.DAT", "G.DAT", "D.DAT", "a longer name 2.txt",
        "long nm 3.txt", "E.DAT",         "F.DAT"};
    EXPECT_EQ(order, mount ? mountOrder : exportsOrder) << listed.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, SlotReuse, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "HeldNames" : "Walked";
                         });

// A small FAT12 volume (clusters of 16 slots) with the folder "d", filled by `fill`, and
// then no free cluster left: the rest goes to "filler.bin".
void MountFullVolume(MountedImage& m, bool held, const std::function<void(FatVolume&)>& fill) {
  ASSERT_TRUE(m.Mount(BuildFatImage(12, 600)));
  FatVolume& v = m.Volume();
  if (held) v.SetNames(std::make_unique<FolderNames>());
  ASSERT_TRUE(MakeFolder(v, u"d"));
  fill(v);
  std::vector<uint8_t> filler(size_t(v.FreeCount()) * v.ClusterSize(), 0x5A);
  ASSERT_TRUE(WriteFileThroughVolume(v, u"filler.bin", filler));
  ASSERT_EQ(v.FreeCount(), 0u);
}

// A volume with no cluster left: a folder whose chain is full takes the slots of a deleted
// entry instead of growing, and refuses a name only when it has no such slots.
TEST(SlotReuseFullVolume, NoClusterToGrowByTakesDeletedSlots) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held names" : "walked");
    TempDir dir;
    MountedImage m;
    // One cluster of 16 slots: ".", ".." and 14 names.
    MountFullVolume(m, held, [](FatVolume& v) {
      for (int i = 0; i < 14; ++i) ASSERT_TRUE(Create(v, Numbered("d\\F%02d.DAT", i)));
    });
    if (HasFatalFailure()) return;
    FatVolume& v = m.Volume();
    EXPECT_FALSE(Create(v, u"d\\F14.DAT"));
    EXPECT_EQ(v.LastError(), kFatVolumeFull);
    ASSERT_TRUE(DeleteEntry(v, u"d\\F05.DAT"));
    ASSERT_TRUE(DeleteEntry(v, u"d\\F06.DAT"));
    // Two slots: a long name of 2 slots fits, a second name does not.
    ASSERT_TRUE(Create(v, u"d\\new one.dat")) << v.LastError();
    EXPECT_FALSE(Create(v, u"d\\F15.DAT"));
    EXPECT_EQ(v.LastError(), kFatVolumeFull);
    std::vector<std::string> tree = {"::/d/", "::/d/new one.dat", "::/filler.bin"};
    for (int i = 0; i < 14; ++i) {
      if (i != 5 && i != 6) tree.push_back("::/d/" + Utf8(Numbered("F%02d.DAT", i)));
    }
    std::sort(tree.begin(), tree.end());
    ExpectCleanImage(m, dir, tree);
  }
}

// Deleted slots right behind a long-name slot left without its short entry are not taken:
// the new entry would read that slot's characters as part of its name.
TEST(SlotReuseFullVolume, NoRunRightBehindALongNameSlot) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held names" : "walked");
    MountedImage m;
    // ".", "..", six long names of two slots each, and two 8.3 names: one full cluster.
    MountFullVolume(m, held, [](FatVolume& v) {
      for (int i = 0; i < 6; ++i) ASSERT_TRUE(Create(v, Numbered("d\\long %d.txt", i)));
      ASSERT_TRUE(Create(v, u"d\\A.DAT"));
      ASSERT_TRUE(Create(v, u"d\\B.DAT"));
    });
    if (HasFatalFailure()) return;
    FatVolume& v = m.Volume();
    // Only the short entry of "long 2.txt" goes, as another system may leave it.
    const DirEntry orphaned = LookupPath(v, u"d\\long 2.txt");
    ASSERT_EQ(orphaned.longNameSlots.size(), 1u);
    const uint8_t mark = kEntryDeleted;
    ASSERT_TRUE(WriteEntryBytes(v, orphaned.locator, &mark, 1));
    if (held) v.Names()->Clear();
    EXPECT_FALSE(Create(v, u"d\\C.DAT"));
    // Deleted whole, "long 3.txt" leaves two slots behind a short entry.
    ASSERT_TRUE(DeleteEntry(v, u"d\\long 3.txt"));
    ASSERT_TRUE(Create(v, u"d\\C.DAT")) << v.LastError();
    EXPECT_EQ(DisplayName(LookupPath(v, u"d\\C.DAT")), u"C.DAT");
    EXPECT_TRUE(LookupPath(v, u"d\\long 3.txt").IsEmpty());
  }
}

}  // namespace
