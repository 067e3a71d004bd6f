// The volume operations on paths, checked against fsck.fat and mdir after every change.
#include "raw_engine/fat/volume_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "platform/byte_order.h"
#include "raw_engine/fat/fat_names.h"
#include "raw_engine/fat/fat_stream.h"
#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/testing/mounted_image.h"
#include "raw_engine/fat/testing/tree_listing.h"

using namespace VespRawDetail;
using namespace vesp::fat_testing;
using vesp::platform::LoadLe32;

namespace {

// Each test runs on a freshly formatted FAT16 image of 16 MiB held in memory; the tests that need
// another layout call Format again, which replaces the mounted volume.
class VolumeOps : public ::testing::Test {
 protected:
  // Builds an image file in the temporary folder with the given formatter arguments and mounts its
  // bytes; an ASSERT failing here returns only from this helper, so the calling test goes on.
  void Format(const std::vector<std::string>& args, uint64_t bytes = 8u << 20) {
    image_ = dir_.File("ops.img");
    ASSERT_TRUE(MakeFatImage(image_, bytes, args));
    ASSERT_TRUE(m_.Mount(ReadWholeFile(image_)));
  }
  void SetUp() override { Format({"-F", "16"}, 16u << 20); }
  FatVolume& V() { return m_.Volume(); }
  // Saves the in-memory image first, because fsck.fat and mdir read the file and not the mounted
  // volume; then the volume's own tree listing must match what mdir sees.
  void ExpectClean() {
    ASSERT_TRUE(m_.Save(image_));
    std::string report;
    EXPECT_TRUE(FsckClean(image_, &report)) << report;
    EXPECT_EQ(MdirTree(image_), ListTree(V()));
  }
  void Write(const std::u16string& path, size_t size, uint32_t seed = 1) {
    ASSERT_TRUE(WriteFileThroughVolume(V(), path, PatternBytes(size, seed))) << Utf8(path);
  }
  // Counts the write calls that reached the image source, so a test can tell how many writes an
  // operation cost.
  uint64_t Writes() { return m_.Source().writes; }

  TempDir dir_;
  std::string image_;
  MountedImage m_;
};

}  // namespace

// Flags 6 include the create-or-truncate bit (4); flags 1 do not, so they only open what exists.
TEST_F(VolumeOps, OpenCreatesTruncatesAndRefuses) {
  auto created = OpenFileStream(V(), u"new.txt", 6);
  ASSERT_TRUE(created);
  EXPECT_EQ(V().LastError(), 0);
  created.reset();
  const DirEntry entry = LookupPath(V(), u"new.txt");
  // A created file gets only the archive bit, no cluster and size 0 until something is written.
  EXPECT_EQ(entry.Attributes(), kAttrArchive);
  EXPECT_EQ(entry.FirstCluster(), 0u);
  EXPECT_EQ(entry.Size(), 0u);

  EXPECT_FALSE(OpenFileStream(V(), u"missing.txt", 1));
  EXPECT_EQ(V().LastError(), kFatNotFound);
  EXPECT_FALSE(OpenFileStream(V(), u"", 6));
  EXPECT_EQ(V().LastError(), kFatInvalidName);
  EXPECT_FALSE(OpenFileStream(V(), u"no folder\\x.txt", 6));
  EXPECT_EQ(V().LastError(), kFatFolderMissing);
  ASSERT_TRUE(MakeFolder(V(), u"dir"));
  // A folder is never opened as a file: without the create bit it reports not found, and with it
  // the open fails too.
  EXPECT_FALSE(OpenFileStream(V(), u"dir", 1));
  EXPECT_EQ(V().LastError(), kFatNotFound);
  EXPECT_FALSE(OpenFileStream(V(), u"dir", 6));
  EXPECT_FALSE(OpenFileStream(V(), u"bad?name", 6));
  EXPECT_EQ(V().LastError(), kFatInvalidName);

  const uint32_t freeBefore = V().FreeCount();
  Write(u"three.bin", 3 * V().ClusterSize());
  auto truncated = OpenFileStream(V(), u"three.bin", 6);
  ASSERT_TRUE(truncated);
  EXPECT_EQ(truncated->GetSize(), 0u);
  truncated.reset();
  // Truncating the three-cluster file gives all three clusters back, so the free count is as
  // before the write.
  EXPECT_EQ(V().FreeCount(), freeBefore);
  EXPECT_EQ(LookupPath(V(), u"three.bin").FirstCluster(), 0u);
  ExpectClean();
}

// As the expectations show, origin 0 counts from the start, origin 1 back from the end, origin 2
// from the current position; the result is the position before the seek, and the new one is
// clamped to [0, size].
TEST_F(VolumeOps, SeekFollowsItsOriginsAndStaysInsideTheFile) {
  Write(u"s.bin", 1000);
  auto f = OpenFileStream(V(), u"s.bin", 1);
  ASSERT_TRUE(f);
  // 1000 - 100 = 900, and the old position 0 is returned.
  EXPECT_EQ(SeekFile(*f, 100, 1), 0u);
  EXPECT_EQ(f->Position(), 900u);
  SeekFile(*f, 3, 0);
  // 3 - 5 = -2 is clamped to 0, and the old position 3 comes back.
  EXPECT_EQ(SeekFile(*f, -5, 2), 3u);
  EXPECT_EQ(f->Position(), 0u);
  SeekFile(*f, 5000, 0);
  EXPECT_EQ(f->Position(), 1000u);
  SeekFile(*f, INT32_MIN, 1);  // 64-bit arithmetic: no wrap into the file
  EXPECT_EQ(f->Position(), 1000u);
  SeekFile(*f, INT32_MAX, 2);
  EXPECT_EQ(f->Position(), 1000u);
  // An unknown origin leaves the position at 1000, returns it and sets kFatInvalidArgument.
  EXPECT_EQ(SeekFile(*f, 0, 3), 1000u);
  EXPECT_EQ(V().LastError(), kFatInvalidArgument);
  uint8_t byte;
  EXPECT_EQ(f->Read(&byte, 1), 0u);
  EXPECT_EQ(f->Read(&byte, 0), 0u);
  // A write of zero bytes counts as a failure, while a zero-byte read just returns 0.
  EXPECT_FALSE(f->Write(&byte, 0));
}

TEST_F(VolumeOps, FoldersGetDotEntriesAndGoWithTheirWholeSubtree) {
  const uint32_t freeBefore = V().FreeCount();
  ASSERT_TRUE(MakeFolder(V(), u"Top"));
  ASSERT_TRUE(MakeFolder(V(), u"Top\\Inner"));
  // The clash with "Top" is found regardless of case.
  EXPECT_FALSE(MakeFolder(V(), u"top"));
  EXPECT_EQ(V().LastError(), kFatNameExists);
  EXPECT_FALSE(MakeFolder(V(), u"Top\\com1"));
  EXPECT_EQ(V().LastError(), kFatInvalidName);
  const uint32_t top = FolderCluster(V(), u"Top");
  {
    auto s = OpenClusterStream(V(), 1, FolderCluster(V(), u"Top\\Inner"));
    const DirEntry dot = ReadDirEntry(V(), *s);
    const DirEntry dotdot = ReadDirEntry(V(), *s);
    EXPECT_EQ(ShortNameText(dot.bytes), ".");
    EXPECT_EQ(ShortNameText(dotdot.bytes), "..");
    // ".." of a subfolder points at its parent's first cluster.
    EXPECT_EQ(dotdot.FirstCluster(), top);
    auto r = OpenClusterStream(V(), 1, top);
    ReadDirEntry(V(), *r);
    // ".." of a folder directly under the root holds 0, not the root's cluster.
    EXPECT_EQ(ReadDirEntry(V(), *r).FirstCluster(), 0u);  // the root
  }
  Write(u"Top\\a.txt", 100);
  Write(u"Top\\Inner\\b.txt", 5000);
  Write(u"Top\\Inner\\c with long name.txt", 10);
  ExpectClean();

  // RemoveFolderTree takes folders only: a file's path reports not found.
  EXPECT_FALSE(RemoveFolderTree(V(), u"Top\\a.txt"));
  EXPECT_EQ(V().LastError(), kFatNotFound);
  EXPECT_FALSE(RemoveFolderTree(V(), u""));
  EXPECT_EQ(V().LastError(), kFatInvalidName);
  EXPECT_TRUE(DeleteEntry(V(), u"Top\\Inner"));  // a folder goes with what it holds
  ExpectClean();
  EXPECT_TRUE(RemoveFolderTree(V(), u"Top"));
  ExpectClean();
  // The whole tree, the file data included, went back to the free count.
  EXPECT_EQ(V().FreeCount(), freeBefore);
  EXPECT_TRUE(ListTree(V()).empty());
}

TEST_F(VolumeOps, RenameWithinAFolder) {
  Write(u"abc.txt", 10);
  // A case-only change of a name clashes with the entry itself unless changeOfCase is passed.
  EXPECT_FALSE(RenameEntry(V(), u"abc.txt", u"ABC.TXT"));
  EXPECT_EQ(V().LastError(), kFatNameExists);
  const uint64_t writes = Writes();
  EXPECT_TRUE(RenameEntry(V(), u"abc.txt", u"abc.txt"));
  // Renaming to the identical name succeeds without a single write.
  EXPECT_EQ(Writes(), writes);
  EXPECT_FALSE(RenameEntry(V(), u"abc.txt", u"a:b"));
  EXPECT_EQ(V().LastError(), kFatInvalidName);
  EXPECT_FALSE(RenameEntry(V(), u"nothere", u"x"));
  EXPECT_EQ(V().LastError(), kFatNotFound);
  Write(u"other.txt", 10);
  // Clashes with another entry are found regardless of case as well.
  EXPECT_FALSE(RenameEntry(V(), u"abc.txt", u"OTHER.txt"));

  // A handle open across the rename writes its size into the renamed entry.
  auto open = OpenFileStream(V(), u"abc.txt", 1);
  ASSERT_TRUE(open);
  ASSERT_TRUE(RenameEntry(V(), u"abc.txt", u"A much longer new name.text"));
  // Origin 1 with offset 0 puts the handle at the end, after the 10 bytes already there.
  SeekFile(*open, 0, 1);
  const std::vector<uint8_t> more = PatternBytes(3000, 2);
  ASSERT_TRUE(open->Write(more.data(), uint32_t(more.size())));
  open.reset();
  // 10 + 3000 = 3010, written by the handle into the entry now under the new name.
  EXPECT_EQ(FileSizeOf(V(), u"A much longer new name.text"), 3010u);
  EXPECT_EQ(FileSizeOf(V(), u"abc.txt"), 0xFFFFFFFFu);
  ASSERT_TRUE(MakeFolder(V(), u"d"));
  ASSERT_TRUE(RenameEntry(V(), u"d", u"Folder Renamed"));
  ExpectClean();
}

TEST_F(VolumeOps, MoveBetweenFolders) {
  ASSERT_TRUE(MakeFolder(V(), u"A"));
  ASSERT_TRUE(MakeFolder(V(), u"B"));
  ASSERT_TRUE(MakeFolder(V(), u"A\\Sub"));
  Write(u"A\\Sub\\deep.txt", 2000);
  Write(u"file one.txt", 5000);

  auto open = OpenFileStream(V(), u"file one.txt", 1);
  ASSERT_TRUE(MoveEntry(V(), u"file one.txt", u"B"));
  SeekFile(*open, 0, 1);
  const uint8_t tail[3] = {1, 2, 3};
  ASSERT_TRUE(open->Write(tail, 3));
  open.reset();
  // 5000 + 3 = 5003, so the handle followed its entry into B.
  EXPECT_EQ(FileSizeOf(V(), u"B\\file one.txt"), 5003u);

  // An empty destination means the root.
  ASSERT_TRUE(MoveEntry(V(), u"A\\Sub", u""));
  {
    auto s = OpenClusterStream(V(), 1, FolderCluster(V(), u"Sub"));
    ReadDirEntry(V(), *s);
    // After the move to the root, the moved folder's ".." is rewritten to 0.
    EXPECT_EQ(ReadDirEntry(V(), *s).FirstCluster(), 0u);
  }
  ASSERT_TRUE(MoveEntry(V(), u"Sub", u"B"));
  EXPECT_EQ(FileSizeOf(V(), u"B\\Sub\\deep.txt"), 2000u);
  ExpectClean();

  Write(u"A\\file one.txt", 1);
  EXPECT_FALSE(MoveEntry(V(), u"A\\file one.txt", u"B"));
  EXPECT_EQ(V().LastError(), kFatNameExists);
  // A folder cannot move into its own subtree or into itself.
  EXPECT_FALSE(MoveEntry(V(), u"B", u"B\\Sub"));  // not into its own subtree
  EXPECT_FALSE(MoveEntry(V(), u"B", u"B"));
  EXPECT_FALSE(MoveEntry(V(), u"missing", u"B"));
  EXPECT_EQ(V().LastError(), kFatNotFound);
  EXPECT_FALSE(MoveEntry(V(), u"A\\file one.txt", u"nowhere"));
  EXPECT_EQ(V().LastError(), kFatNotFound);
  ExpectClean();
}

TEST_F(VolumeOps, DeletedFilesHandleFailsInsteadOfWritingFreedClusters) {
  Write(u"gone.bin", 3 * V().ClusterSize());
  auto open = OpenFileStream(V(), u"gone.bin", 1);
  ASSERT_TRUE(DeleteEntry(V(), u"gone.bin"));
  Write(u"reuses.bin", 3 * V().ClusterSize(), 5);
  const uint8_t bytes[4] = {9, 9, 9, 9};
  // The handle's entry is gone, so the write fails with kFatNotFound instead of touching clusters
  // that reuses.bin now owns.
  EXPECT_FALSE(open->Write(bytes, 4));
  EXPECT_EQ(V().LastError(), kFatNotFound);
  uint8_t out[4];
  EXPECT_EQ(open->Read(out, 4), 0u);
  open.reset();
  std::vector<uint8_t> got;
  ASSERT_TRUE(ReadFileThroughVolume(V(), u"reuses.bin", &got));
  // reuses.bin still holds exactly its own pattern, so the stale handle wrote nothing.
  EXPECT_EQ(got, PatternBytes(3 * V().ClusterSize(), 5));
  ExpectClean();
}

TEST_F(VolumeOps, AttributesDatesAndSizes) {
  Write(u"f.txt", 1234);
  ASSERT_TRUE(MakeFolder(V(), u"dir"));
  const uint8_t attr = GetAttributes(V(), u"f.txt");
  uint64_t writes = Writes();
  SetAttributes(V(), u"f.txt", uint8_t(attr | kAttrReadOnly));
  // A changed attribute byte costs one write; setting the same value again costs none.
  EXPECT_EQ(Writes(), writes + 1);
  writes = Writes();
  SetAttributes(V(), u"f.txt", uint8_t(attr | kAttrReadOnly));
  EXPECT_EQ(Writes(), writes);
  EXPECT_EQ(GetAttributes(V(), u"f.txt"), attr | kAttrReadOnly);
  SetAttributes(V(), u"dir", kAttrHidden);  // stays a folder
  // The folder bit is kept even though the value passed leaves it out.
  EXPECT_EQ(GetAttributes(V(), u"dir"), kAttrFolder | kAttrHidden);
  EXPECT_EQ(GetAttributes(V(), u"missing"), 0xFF);
  // The root has no entry of its own and reports 0.
  EXPECT_EQ(GetAttributes(V(), u""), 0);
  EXPECT_EQ(FileSizeOf(V(), u"f.txt"), 1234u);
  EXPECT_EQ(FileSizeOf(V(), u"dir"), 0u);
  EXPECT_EQ(FileSizeOf(V(), u"missing"), 0xFFFFFFFFu);

  TWLDateTime t{};
  GetDateTime(V(), u"f.txt", 5, &t);
  EXPECT_EQ(V().LastError(), kFatInvalidArgument);
  TWLDateTime write{};
  // Stamp 2 is read before stamp 1 is set, to show that the set leaves it alone.
  GetDateTime(V(), u"f.txt", 2, &write);
  SetDateTime(V(), u"f.txt", 1, TWLDateTime{2001, 2, 3, 4, 5, 6, 0});
  TWLDateTime access{}, write2{};
  GetDateTime(V(), u"f.txt", 1, &access);
  GetDateTime(V(), u"f.txt", 2, &write2);
  EXPECT_EQ(access.year, 2001);
  EXPECT_EQ(access.day, 3);
  // The hour set as 4 reads back 0, so stamp 1 keeps the date only.
  EXPECT_EQ(access.hour, 0);
  EXPECT_EQ(std::memcmp(&write, &write2, sizeof write), 0);
  SetDateTime(V(), u"f.txt", 0, TWLDateTime{2150, 1, 1, 0, 0, 0, 0});
  GetDateTime(V(), u"f.txt", 0, &t);
  // A FAT date stores the year as 1980 plus 7 bits, so 2150 is clamped to 2107.
  EXPECT_EQ(t.year, 2107);
  GetDateTime(V(), u"missing", 2, &t);
  // A missing path yields the zero FAT date: year 1980, month 0.
  EXPECT_EQ(t.year, 1980);
  EXPECT_EQ(t.month, 0);
  ExpectClean();
}

TEST_F(VolumeOps, VolumeLabelIsTheFirstRootEntryOnly) {
  // FAT12 with the label given to the formatter, which makes it the root's first entry.
  Format({"-F", "12", "-n", "MY LABEL"}, 2u << 20);
  EXPECT_EQ(VolumeLabel(V()), "MY LABEL");
  // A deleted label counts as none.
  auto root = OpenClusterStream(V(), 1, V().RootFolderCluster());
  const DirEntry label = ReadDirEntry(V(), *root);
  ASSERT_TRUE(label.IsVolumeLabel());
  const uint8_t mark = kEntryDeleted;
  // Writing only the first byte as the deleted mark keeps the rest of the label entry as it was.
  ASSERT_TRUE(WriteEntryBytes(V(), label.locator, &mark, 1));
  EXPECT_EQ(VolumeLabel(V()), "");
  Format({"-F", "12"}, 2u << 20);
  EXPECT_EQ(VolumeLabel(V()), "");
}

TEST_F(VolumeOps, AFullFixedRootReusesDeletedSlots) {
  // A FAT12 root fixed at 16 entries: the 16 short-named files fill it, and it cannot grow.
  Format({"-F", "12", "-r", "16"}, 2u << 20);
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(WriteFileThroughVolume(V(), Utf16("F" + std::to_string(i) + ".TXT"), {1}));
  EXPECT_FALSE(OpenFileStream(V(), u"ONEMORE.TXT", 6));
  EXPECT_EQ(V().LastError(), kFatFolderFull);
  ASSERT_TRUE(DeleteEntry(V(), u"F3.TXT"));
  // The new short-named file takes the single slot that F3.TXT left.
  EXPECT_TRUE(WriteFileThroughVolume(V(), u"ONEMORE.TXT", {2}));
  // The root is full again, and a long name needs long-name slots besides its short entry.
  EXPECT_FALSE(OpenFileStream(V(), u"a long name needs slots", 6));
  // A rename takes a run of deleted slots too.
  EXPECT_FALSE(RenameEntry(V(), u"F6.TXT", u"F6 renamed"));
  ASSERT_TRUE(DeleteEntry(V(), u"F4.TXT"));
  ASSERT_TRUE(DeleteEntry(V(), u"F5.TXT"));
  // Once F4.TXT and F5.TXT are deleted there are enough free slots for the long name.
  EXPECT_TRUE(RenameEntry(V(), u"F6.TXT", u"F6 renamed"));
  ExpectClean();
}

TEST_F(VolumeOps, ManySimilarLongNamesInOneFolderGetUniqueShortNames) {
  ASSERT_TRUE(MakeFolder(V(), u"many"));
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(WriteFileThroughVolume(
        V(), Utf16("many\\a long file name number " + std::to_string(i) + ".txt"), {uint8_t(i)}));
  }
  std::set<std::string> shortNames;
  auto s = OpenClusterStream(V(), 1, FolderCluster(V(), u"many"));
  DirEntry e;
  while (ReadDirEntryInto(V(), *s, e)) shortNames.insert(ShortNameText(e.bytes));
  // 300 files plus "." and "..", each short name distinct, since the set drops duplicates.
  EXPECT_EQ(shortNames.size(), 302u);
  ExpectClean();
}

TEST_F(VolumeOps, LongNamesAreTakenOnlyWithTheirChecksumAndOrder) {
  Write(u"A proper long name.txt", 1);
  auto root = OpenClusterStream(V(), 1, V().RootFolderCluster());
  DirEntry e = ReadDirEntry(V(), *root);
  ASSERT_EQ(DisplayName(e), u"A proper long name.txt");
  ASSERT_EQ(e.longNameSlots.size(), 2u);
  const uint8_t badSum = uint8_t(ShortNameChecksum(e.bytes.data()) + 1);
  // Byte 13 of a long-name slot is its checksum of the short name; spoiling it in one slot is
  // enough to drop the whole long name.
  EntryLocator sumAt = e.longNameSlots[1];
  sumAt.byteOffset += 13;
  ASSERT_TRUE(WriteEntryBytes(V(), sumAt, &badSum, 1));
  root = OpenClusterStream(V(), 1, V().RootFolderCluster());
  e = ReadDirEntry(V(), *root);
  EXPECT_TRUE(e.longName.empty());
  // Without a valid long name, the display name falls back to the short name.
  EXPECT_EQ(DisplayName(e), Utf16(ShortNameText(e.bytes)));
}

TEST_F(VolumeOps, ListingAFullFolderNeverGrowsIt) {
  ASSERT_TRUE(MakeFolder(V(), u"full"));
  // A folder entry is 32 bytes; filling perCluster - 2 slots leaves the first cluster full next to
  // "." and "..".
  const uint32_t perCluster = V().ClusterSize() / 32;
  for (uint32_t i = 0; i + 2 < perCluster; ++i)
    ASSERT_TRUE(WriteFileThroughVolume(V(), Utf16("full\\F" + std::to_string(i)), {}));
  const uint32_t freeBefore = V().FreeCount();
  const uint64_t writes = Writes();
  // All the files plus the folder "full" itself, found without any write or new cluster.
  EXPECT_EQ(ListTree(V()).size(), perCluster - 2 + 1);
  EXPECT_TRUE(LookupPath(V(), u"full\\missing").IsEmpty());
  EXPECT_EQ(V().FreeCount(), freeBefore);
  EXPECT_EQ(Writes(), writes);
  ASSERT_TRUE(WriteFileThroughVolume(V(), u"full\\one more", {}));  // a write grows it
  // The extra entry takes exactly one new folder cluster; the empty file takes none.
  EXPECT_EQ(V().FreeCount(), freeBefore - 1);
  ExpectClean();
}

TEST_F(VolumeOps, LoopingChainsAndFolderCyclesEnd) {
  ASSERT_TRUE(MakeFolder(V(), u"loop"));
  ASSERT_TRUE(MakeFolder(V(), u"loop\\child"));
  const uint32_t loop = FolderCluster(V(), u"loop");
  // The folder's chain points back at itself.
  V().Table().SetEntry(loop, loop);
  EXPECT_TRUE(LookupPath(V(), u"loop\\nothing").IsEmpty());
  EXPECT_EQ(V().LastError(), kFatNotFound);
  // The chain is restored before the folder-cycle part.
  V().Table().SetEntry(loop, V().EndOfChain());
  // A subfolder entry that leads back to its own parent.
  const DirEntry child = LookupPath(V(), u"loop\\child");
  DirEntry cyclic = child;
  // The child's entry now leads to "loop" itself, so a tree walk would visit "loop" without end;
  // the removal stops with kFatCorrupt instead.
  cyclic.SetFirstCluster(loop);
  ASSERT_TRUE(WriteEntryBytes(V(), child.locator, cyclic.bytes.data(), 32));
  EXPECT_FALSE(RemoveFolderTree(V(), u"loop"));
  EXPECT_EQ(V().LastError(), kFatCorrupt);
}

TEST_F(VolumeOps, AFileDeletedWhileOpenLivesOnUntilItsLastHandleCloses) {
  // Turns on keeping deleted open files for this volume, which the rest of the test depends on.
  OpenFileTable::Of(V()).KeepDeletedOpenFiles(true);
  const uint32_t cs = V().ClusterSize();
  const uint32_t freeBefore = V().FreeCount();
  Write(u"temp.bin", 3 * cs);
  Write(u"target.bin", 2 * cs, 7);
  auto first = OpenFileStream(V(), u"temp.bin", 1);
  auto second = OpenFileStream(V(), u"temp.bin", 1);
  auto replaced = OpenFileStream(V(), u"target.bin", 1);
  ASSERT_TRUE(first && second && replaced);
  ASSERT_TRUE(DeleteEntry(V(), u"temp.bin"));
  ASSERT_TRUE(DeleteEntry(V(), u"target.bin"));
  EXPECT_TRUE(LookupPath(V(), u"temp.bin").IsEmpty());
  // 3 + 2 clusters still belong to the deleted but open files.
  EXPECT_EQ(V().FreeCount(), freeBefore - 5) << "the clusters stay with the open handles";
  // A new file of the same name is another file.
  Write(u"temp.bin", cs, 9);

  // Both handles go on with the chain: it grows, is read back and cut.
  SeekFile(*first, 0, 1);
  const std::vector<uint8_t> more = PatternBytes(cs, 3);
  ASSERT_TRUE(first->Write(more.data(), cs));
  // Both handles share one chain and size: 3 + 1 = 4 clusters.
  EXPECT_EQ(second->GetSize(), 4 * cs);
  std::vector<uint8_t> seen(cs);
  second->SetPosition(3 * cs);
  ASSERT_EQ(second->Read(seen.data(), cs), cs);
  EXPECT_EQ(seen, more);
  first->SetPosition(2 * cs);
  // Cutting at 2 clusters frees the two past that point while the entry is gone.
  ASSERT_TRUE(first->Truncate());
  EXPECT_TRUE(first->FlushSize());
  // temp.bin's two clusters, target.bin's two, the new temp.bin's one.
  EXPECT_EQ(V().FreeCount(), freeBefore - 5);
  first.reset();
  EXPECT_EQ(V().FreeCount(), freeBefore - 5) << "one handle is still open";
  second.reset();
  // The last handle on the old temp.bin closed, and its 2 clusters went free: -5 becomes -3.
  EXPECT_EQ(V().FreeCount(), freeBefore - 3);
  replaced.reset();
  // target.bin's 2 clusters were freed with its handle, leaving -1.
  EXPECT_EQ(V().FreeCount(), freeBefore - 1) << "only the new temp.bin holds a cluster";
  std::vector<uint8_t> got;
  ASSERT_TRUE(ReadFileThroughVolume(V(), u"temp.bin", &got));
  EXPECT_EQ(got, PatternBytes(cs, 9));
  ExpectClean();
}

TEST_F(VolumeOps, AChangeOfCaseOnlyRenamesWhenAsked) {
  Write(u"readme", 10);
  EXPECT_FALSE(RenameEntry(V(), u"readme", u"README"));
  EXPECT_EQ(V().LastError(), kFatNameExists);
  ASSERT_TRUE(RenameEntry(V(), u"readme", u"README", true));
  // The lookup by the old lowercase name finds the entry, whose display name is now "README".
  EXPECT_EQ(DisplayName(LookupPath(V(), u"readme")), u"README");
  Write(u"Other.Txt", 10);
  // changeOfCase lifts only the clash with the entry itself.
  EXPECT_FALSE(RenameEntry(V(), u"README", u"other.txt", true)) << "another entry still clashes";
  EXPECT_EQ(V().LastError(), kFatNameExists);
  ExpectClean();
}

TEST_F(VolumeOps, APathThroughAFolderThatLeadsBackToAnAncestorIsFound) {
  ASSERT_TRUE(MakeFolder(V(), u"a"));
  ASSERT_TRUE(MakeFolder(V(), u"a\\b"));
  ASSERT_TRUE(MakeFolder(V(), u"a\\b\\c"));
  EXPECT_FALSE(PathRevisitsFolder(V(), u"a\\b\\c"));
  // A "." component stays in the same folder and is not a revisit.
  EXPECT_FALSE(PathRevisitsFolder(V(), u"a\\.\\b"));
  const DirEntry c = LookupPath(V(), u"a\\b\\c");
  DirEntry back = c;
  // The entry for c now points at a's cluster, so a\b\c is the folder a again.
  back.SetFirstCluster(FolderCluster(V(), u"a"));
  ASSERT_TRUE(WriteEntryBytes(V(), c.locator, back.bytes.data(), 32));
  EXPECT_FALSE(PathRevisitsFolder(V(), u"a\\b"));
  EXPECT_TRUE(PathRevisitsFolder(V(), u"a\\b\\c"));
  // Going on past the revisit keeps it revisited.
  EXPECT_TRUE(PathRevisitsFolder(V(), u"a\\b\\c\\b\\c"));
  EXPECT_FALSE(PathRevisitsFolder(V(), u"a\\missing"));
}

// A lookup reads the entry last found or made from its sectors first: whatever happened
// to that entry since, the answer is what reading the whole folder gives.
TEST_F(VolumeOps, LookupsSeeWhatBecameOfTheEntryLastFound) {
  // change is a plain function pointer, which the captureless lambdas below convert to; an ASSERT
  // inside one returns only from that lambda.
  struct Case {
    const char* what;
    void (*change)(FatVolume& v);
    bool oldNameFound;
  };
  const Case cases[] = {
      {"nothing", [](FatVolume&) {}, true},
      {"deleted", [](FatVolume& v) { ASSERT_TRUE(DeleteEntry(v, u"Akte\\Bericht über Öl.txt")); },
       false},
      {"renamed",
       [](FatVolume& v) { ASSERT_TRUE(RenameEntry(v, u"Akte\\Bericht über Öl.txt", u"neu.txt")); },
       false},
      {"moved", [](FatVolume& v) { ASSERT_TRUE(MoveEntry(v, u"Akte\\Bericht über Öl.txt", u"")); },
       false},
      {"folder deleted and made again",
       [](FatVolume& v) {
         ASSERT_TRUE(DeleteEntry(v, u"Akte"));
         ASSERT_TRUE(MakeFolder(v, u"Akte"));
       },
       false},
      {"short name changed by a raw write",
       [](FatVolume& v) {
         const DirEntry entry = LookupPath(v, u"Akte\\Bericht über Öl.txt");
         const uint32_t sector = uint32_t(entry.locator.Sector());
         std::vector<uint8_t> bytes(512);
         ASSERT_EQ(ReadRawBytes(v, sector, 1, bytes.data(), 512), 512u);
         // The short name no longer matches the long-name slots' checksum: the entry
         // goes by its short name alone.
         bytes[entry.locator.OffsetInSector()] = 'X';
         ASSERT_EQ(WriteRawBytes(v, sector, 1, bytes.data(), 512), 512u);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a freshly formatted volume.
    Format({"-F", "16"}, 16u << 20);
    ASSERT_TRUE(MakeFolder(V(), u"Akte"));
    // Forty entries before and forty after place the target in the middle of the folder, so the
    // others must be found on both sides.
    for (int i = 0; i < 40; ++i) Write(u"Akte\\davor " + Utf16(std::to_string(i)) + u".txt", 10);
    Write(u"Akte\\Bericht über Öl.txt", 700, 3);
    for (int i = 0; i < 40; ++i) Write(u"Akte\\danach " + Utf16(std::to_string(i)) + u".txt", 10);
    // An uppercase lookup makes the target the entry last found before the change.
    ASSERT_FALSE(LookupPath(V(), u"Akte\\BERICHT ÜBER ÖL.TXT").IsEmpty());
    c.change(V());
    const DirEntry found = LookupPath(V(), u"Akte\\Bericht über Öl.txt");
    EXPECT_EQ(!found.IsEmpty(), c.oldNameFound);
    if (!c.oldNameFound) {
      EXPECT_EQ(V().LastError(), kFatNotFound);
    }
    const std::string what = c.what;
    if (what == "folder deleted and made again") {
      // The folder made again is empty.
      EXPECT_TRUE(LookupPath(V(), u"Akte\\davor 0.txt").IsEmpty());
    } else {
      // The other entries are still found, before and behind the place.
      EXPECT_EQ(LookupPath(V(), u"Akte\\danach 39.txt").Size(), 10u);
      EXPECT_EQ(LookupPath(V(), u"Akte\\davor 0.txt").Size(), 10u);
    }
    // The raw write leaves long-name slots without their entry, which fsck.fat reports.
    if (what != "short name changed by a raw write") ExpectClean();
  }
}

// A new small file is written through in the order a crash can be repaired from (its
// entry, its data, both FAT copies, then the entry's first cluster and size in one
// write), and closing it writes nothing more: on FAT32 the free-space counters wait for
// the unmount, and the size went out with the first cluster.
TEST_F(VolumeOps, ANewSmallFileTakesFiveWritesAndItsCountersWaitForTheUnmount) {
  // FAT32 with one sector per cluster on 40 MiB, so that the image has enough clusters for FAT32.
  Format({"-F", "32", "-s", "1"}, 40u << 20);
  ASSERT_TRUE(MakeFolder(V(), u"Neu"));
  const std::vector<uint8_t> bytes = PatternBytes(V().ClusterSize(), 3);
  for (int i = 0; i < 3; ++i) {
    const uint64_t before = Writes();
    auto file = OpenFileStream(V(), u"Neu\\Datei " + Utf16(std::to_string(i)) + u".txt", 6);
    ASSERT_TRUE(file && file->Write(bytes.data(), uint32_t(bytes.size())));
    file.reset();
    // The same five writes for each of the three files, none on closing.
    EXPECT_EQ(Writes() - before, 5u) << i;
  }
  uint32_t freeCount = 0;
  // The free count the volume holds in memory, which is not yet on the image.
  ASSERT_TRUE(V().FsInfoValues(&freeCount, nullptr));
  m_.Unmount();
  // FSInfo lies in sector 1 (offset 512), and its free-cluster count sits at byte 488; the unmount
  // wrote the value held in memory.
  EXPECT_EQ(LoadLe32(m_.Image().data() + 512 + 488), freeCount);
  // Mounts the image bytes again, because ExpectClean needs a mounted volume.
  ASSERT_TRUE(m_.Mount(m_.Image()));
  ExpectClean();
}
