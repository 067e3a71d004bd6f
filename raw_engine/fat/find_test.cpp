// Find on hostile folder trees: cycles, cross-links and deep nesting end the walk in
// bounded steps, each folder listed once.
#include "raw_engine/fat/find.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "raw_engine/fat/dir_entry.h"
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/testing/fat_tools.h"
#include "raw_engine/fat/testing/sector_sources.h"
#include "raw_engine/fat/volume_ops.h"

namespace VespRawDetail {
namespace {

using vesp::fat_testing::MemorySectorSource;

// Every match of a search as "folder\name", at most `limit` steps.
std::vector<std::u16string> Walk(FatVolume& volume, const std::u16string& folder, bool recurse,
                                 size_t limit = 10000) {
  // The loop stops after `limit` matches or once the status is no longer TWL_FIND_ENTRY, so a walk
  // that never ends still returns and lets the expectations fail.
  TWLFindData record{};
  auto state = FindState::FindFirst(volume, folder, u"*", recurse, record);
  std::vector<std::u16string> found;
  for (size_t i = 0; i < limit && record.status == TWL_FIND_ENTRY; ++i) {
    char16_t folder[TWL_FIND_NAME_CHARS], name[TWL_FIND_NAME_CHARS];
    TWLCopyFindText(folder, record.folder);
    TWLCopyFindText(name, record.displayName);
    std::u16string path(folder);
    // A match in the root has an empty folder and is shown by its name alone.
    if (!path.empty()) path += u'\\';
    found.push_back(path + name);
    state->FindNext(record);
  }
  return found;
}

class HostileTree : public ::testing::Test {
 protected:
  void Make(const std::vector<std::string>& folders) {
    const std::string image = dir_.File("tree.img");
    ASSERT_TRUE(vesp::fat_testing::MakeFatImage(image, 4u << 20, {"-F", "16", "-s", "1"}));
    // Folders are created in the given order, so each parent must come before its children.
    for (const auto& f : folders) ASSERT_TRUE(vesp::fat_testing::Mmd(image, "/" + f));
    // The file is opened at its end, so tellg gives its size for the buffer.
    std::ifstream in(image, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    source_ = std::make_unique<MemorySectorSource>(std::move(bytes));
    volume_ = MountFatVolume(source_.get());
    ASSERT_NE(volume_, nullptr);
  }

  // Points the entry at `path` to another first cluster, as a corrupt disk would.
  void Relink(const std::u16string& path, uint32_t cluster) {
    // An empty lookup or a failed write is a fatal failure.
    DirEntry entry = LookupPath(*volume_, path);
    ASSERT_FALSE(entry.IsEmpty());
    entry.SetFirstCluster(cluster);
    ASSERT_TRUE(WriteEntryBytes(*volume_, entry.locator, entry.bytes.data(), kEntryBytes));
  }

  uint32_t ClusterOf(const std::u16string& path) {
    return LookupPath(*volume_, path).FirstCluster();
  }

  vesp::fat_testing::TempDir dir_;
  std::unique_ptr<MemorySectorSource> source_;
  std::unique_ptr<FatVolume> volume_;
};

TEST_F(HostileTree, FolderThatContainsItsOwnAncestorIsListedOnce) {
  Make({"A", "A/B", "A/B/C"});
  // Descending into C would re-enter A's cluster and repeat A\B and C without end. The walk lists
  // the three folders once each.
  Relink(u"A\\B\\C", ClusterOf(u"A"));  // C leads back to A
  const auto found = Walk(*volume_, u"", true);
  EXPECT_EQ(found, (std::vector<std::u16string>{u"A", u"A\\B", u"A\\B\\C"}));
}

TEST_F(HostileTree, TwoEntriesSharingOneFolderListItOnce) {
  Make({"A", "B", "A/inner"});
  // B still appears as a match, but A\inner is not listed a second time under B.
  Relink(u"B", ClusterOf(u"A"));
  const auto found = Walk(*volume_, u"", true);
  EXPECT_EQ(found, (std::vector<std::u16string>{u"A", u"A\\inner", u"B"}));
}

TEST_F(HostileTree, FolderPointingOutsideTheDataAreaIsNotEntered) {
  Make({"A", "A/inner", "B"});
  // Both entries still appear as matches, but A\inner, reachable only through A's old cluster,
  // does not.
  Relink(u"A", 1);
  Relink(u"B", 0x0FFFFFF0);
  const auto found = Walk(*volume_, u"", true);
  EXPECT_EQ(found, (std::vector<std::u16string>{u"A", u"B"}));
}

TEST_F(HostileTree, NestingStopsAtTheDepthBound) {
  Make({});
  std::u16string path = u"d";
  // Each round creates the folder at `path`, then extends it by one level, giving kMaxDepth + 5
  // nested folders.
  for (size_t depth = 0; depth < FindState::kMaxDepth + 5; ++depth) {
    ASSERT_TRUE(MakeFolder(*volume_, path));
    path += u"\\d";
  }
  const auto found = Walk(*volume_, u"", true);
  EXPECT_EQ(found.size(), FindState::kMaxDepth + 1);
  // Without recursion nothing below the folder is visited at all.
  EXPECT_EQ(Walk(*volume_, u"d", false).size(), 3u);  // ".", "..", "d"
}

TEST(FindCopyCut, CutsWithoutSplittingACharacter) {
  char16_t wide[5];
  // The room of 4 counts the terminator. a, b and both halves of the pair need five, so the pair
  // is dropped whole.
  CopyCut(u"ab\U0001F600", wide, 4);  // the pair would end past the room
  EXPECT_EQ(std::u16string(wide), u"ab");
  char narrow[5];
  // The two bytes after abc form one character. With the terminator they would need six of the
  // five, so only abc is kept.
  CopyCut(std::string("abc\xC3\xA4"), narrow, 5);
  EXPECT_EQ(std::string(narrow), "abc");
  CopyCut(std::string("ab"), narrow, 5);
  EXPECT_EQ(std::string(narrow), "ab");
}

}  // namespace
}  // namespace VespRawDetail
