// Volumes made by mkfs.fat and mtools, then broken on purpose with a small FAT editor the
// way a damaged or hostile disk would be: looping and broken chains, a file of the largest
// size, stray high cluster words, folder entries that lead nowhere, over-long names, raw
// sector writes under the engine's feet, and failing FAT reads.
#include <gtest/gtest.h>

#include "platform/byte_order.h"
#include "raw_engine/fat/fat_file.h"
#include "raw_engine/fat/fat_names.h"
#include "raw_engine/fat/fat_stream.h"
#include "raw_engine/fat/find.h"
#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/testing/fat_editor.h"
#include "raw_engine/fat/testing/mounted_image.h"
#include "raw_engine/fat/testing/tree_listing.h"
#include "raw_engine/fat/volume_ops.h"

using vesp::platform::LoadLe32;

using namespace VespRawDetail;
using namespace vesp::fat_testing;

namespace {

using Bytes = std::vector<uint8_t>;

// Holds one image twice: as a file for mkfs.fat, mtools and fsck.fat, and, once Edit or Mount has
// read it, as bytes for the editor and the mount. Tests that format again in a loop clear bytes_
// so the new file is read afresh.
class Crafted : public ::testing::Test {
 protected:
  // A fresh image file made by mkfs.fat.
  void Format(const std::vector<std::string>& args, uint64_t bytes) {
    image_ = dir_.File("crafted.img");
    ASSERT_TRUE(MakeFatImage(image_, bytes, args));
  }
  void Put(const std::string& path, const Bytes& content) {
    const std::string local = dir_.File("put.bin");
    ASSERT_TRUE(WriteWholeFile(local, content));
    ASSERT_TRUE(McopyIn(image_, local, path));
  }
  // The image in memory for the editor; Mount() takes it as it then is.
  Bytes& Edit() {
    // Read once and then kept, so edits accumulate. Put changes only the file, so every Put must
    // come before the first Edit or Mount.
    if (bytes_.empty()) bytes_ = ReadWholeFile(image_);
    return bytes_;
  }
  void Mount() {
    // Mounts the edited bytes when Edit ran first, otherwise the file as mtools left it.
    if (bytes_.empty()) bytes_ = ReadWholeFile(image_);
    ASSERT_TRUE(m_.Mount(bytes_));
  }
  FatVolume& V() { return m_.Volume(); }
  // Unmounts, writes the image file and checks it with fsck.fat and mtools.
  void ExpectClean() {
    ASSERT_TRUE(m_.Save(image_));
    std::string report;
    EXPECT_TRUE(FsckClean(image_, &report)) << report;
    EXPECT_EQ(MdirTree(image_), ListTree(V()));
  }
  Bytes Typed(const std::string& path) {
    const ToolResult r = Mtype(image_, path);
    return Bytes(r.output.begin(), r.output.end());
  }

  TempDir dir_;
  std::string image_;
  Bytes bytes_;
  MountedImage m_;
};

// Reads in pieces of at most 64 KiB until a read returns 0 or the limit is reached, then trims to
// what was read. The limit stops a looping chain with a large stored size from growing the buffer
// without bound.
Bytes ReadAll(CFile& file, uint32_t limit = 8u << 20) {
  Bytes out(limit);
  uint32_t total = 0;
  while (total < limit) {
    const uint32_t n = file.Read(out.data() + total, std::min<uint32_t>(65536, limit - total));
    if (n == 0) break;
    total += n;
  }
  out.resize(total);
  return out;
}

}  // namespace

TEST_F(Crafted, AChainThatComesBackToItselfIsCorruptForEveryUse) {
  Format({"-F", "16", "-s", "4"}, 16u << 20);
  Put("/self.bin", PatternBytes(2048, 1));
  Put("/ring.bin", PatternBytes(3 * 2048, 2));
  Put("/ring2.bin", PatternBytes(3 * 2048, 3));
  Put("/other.bin", PatternBytes(5000, 4));
  FatEditor edit(Edit());
  const uint64_t self = edit.FindEntry("SELF    BIN");
  const uint64_t ring = edit.FindEntry("RING    BIN");
  const uint64_t ring2 = edit.FindEntry("RING2   BIN");
  ASSERT_TRUE(self && ring && ring2);
  const uint32_t s = edit.EntryCluster(self);
  // self.bin now claims 3000000 bytes over a single cluster whose FAT entry points back to itself.
  edit.SetFat(s, s);  // its only cluster links to itself
  edit.SetEntrySize(self, 3000000);
  for (const uint64_t entry : {ring, ring2}) {
    const uint32_t first = edit.EntryCluster(entry);
    // With -s 4 a cluster is 2048 bytes, so each ring file spans three clusters. The stored size
    // of 40 clusters lies far beyond them, and only walking the chain can show the loop.
    const uint32_t third = edit.Fat(edit.Fat(first));
    edit.SetFat(third, first);  // the third cluster leads back to the first
    edit.SetEntrySize(entry, 40 * 2048);
  }
  const uint32_t freeBefore = edit.CountFree();
  Mount();

  auto file = OpenFileStream(V(), u"self.bin", 1);
  ASSERT_TRUE(file);
  // At most the one sound cluster comes back before the guard sees the cluster again.
  EXPECT_LE(ReadAll(*file).size(), 2048u);
  EXPECT_EQ(V().LastError(), kFatCorrupt);
  file.reset();
  V().ResetLastError();
  file = OpenFileStream(V(), u"ring.bin", 1);
  ASSERT_TRUE(file);
  SeekFile(*file, 0, 1);
  const Bytes more(100, 7);
  // A write here has to walk the chain, meets the loop and fails rather than going round it.
  EXPECT_FALSE(file->Write(more.data(), 100));
  EXPECT_EQ(V().LastError(), kFatCorrupt);
  file.reset();

  // Truncating inside the sound part cuts the loop off: done, with the corruption told.
  file = OpenFileStream(V(), u"ring.bin", 1);
  ASSERT_TRUE(file);
  // 2048 + 10 lies in the second cluster, before the link back. Truncating there keeps two
  // clusters, frees the third and removes the loop.
  file->SetPosition(2048 + 10);
  V().ResetLastError();
  EXPECT_TRUE(file->Truncate());
  EXPECT_EQ(V().LastError(), kFatCorrupt);
  file.reset();
  // Deleting gives back each cluster once, in one pass.
  V().ResetLastError();
  EXPECT_TRUE(DeleteEntry(V(), u"self.bin"));
  EXPECT_EQ(V().LastError(), kFatCorrupt);
  EXPECT_TRUE(DeleteEntry(V(), u"ring2.bin"));
  // 1 cluster of self.bin, 3 of ring2.bin, and 1 more: the third cluster of ring.bin, freed by the
  // truncate.
  EXPECT_EQ(V().FreeCount(), freeBefore + 1 + 3 + 1);
  ExpectClean();
  const Bytes ringBytes = PatternBytes(3 * 2048, 2);
  // ring.bin now holds exactly the 2048 + 10 = 2058 bytes left by the truncate.
  EXPECT_EQ(Typed("ring.bin"), Bytes(ringBytes.begin(), ringBytes.begin() + 2058));
  EXPECT_EQ(Typed("other.bin"), PatternBytes(5000, 4));
}

TEST_F(Crafted, AFileOfFourGibibytesLessOneReadsAndTruncatesLikeAnyOther) {
  // 4.5 GiB of 32 KiB clusters; only the metadata is kept in memory.
  const uint32_t clusters = 147456;
  // 147456 clusters of 32 KiB are 4.5 GiB.
  Bytes meta = BuildFatImage(32, clusters, 64, true);
  // The 32-bit total-sector count of the boot sector, at byte offset 32.
  const uint32_t total = LoadLe32(meta.data() + 32);
  FatEditor edit(meta);
  // The clusters needed for 0xFFFFFFFF bytes, rounded up; with 32 KiB clusters, 4294967295 / 32768
  // rounds up to 131072.
  const uint32_t needed = uint32_t((0xFFFFFFFFull + edit.ClusterBytes() - 1) / edit.ClusterBytes());
  // Links clusters 3 through 3 + needed - 1 one after the next, then ends the chain at its last
  // cluster.
  for (uint32_t n = 3; n < 3 + needed - 1; ++n) edit.SetFat(n, n + 1);
  edit.SetFat(3 + needed - 1, edit.EndOfChain());
  edit.WriteShortEntry(edit.FreeSlot(), "HUGE    BIN", kAttrArchive, 3, 0xFFFFFFFFu);
  MetadataOnlySource source(std::move(meta), total);
  auto volume = MountFatVolume(&source);
  ASSERT_TRUE(volume);
  const uint32_t freeBefore = volume->FreeCount();
  auto file = OpenFileStream(*volume, u"huge.bin", 1);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->GetSize(), 0xFFFFFFFFu);
  file->SetPosition(0xFFFFFFFFu - 100);
  Bytes tail(4096);
  // A read 100 bytes before the end stops at the stored size, however much was asked for.
  EXPECT_EQ(file->Read(tail.data(), 4096), 100u);
  file->SetPosition(0xFFFFFFFFu - 40000);
  EXPECT_TRUE(file->Truncate());
  EXPECT_EQ(file->GetSize(), 0xFFFFFFFFu - 40000);
  file.reset();
  EXPECT_EQ(FileSizeOf(*volume, u"huge.bin"), 0xFFFFFFFFu - 40000);
  EXPECT_EQ(volume->FreeCount(), freeBefore + 1);
}

TEST_F(Crafted, MovingByTheShortNameKeepsTheLongName) {
  Format({"-F", "16"}, 16u << 20);
  Put("/Long File Name.txt", PatternBytes(100, 1));
  ASSERT_TRUE(Mmd(image_, "/dest"));
  Mount();
  // LONGFI~1.TXT is the short name mtools gave the file. The listing under the long name in dest
  // shows that the long-name slots moved with the entry.
  EXPECT_TRUE(MoveEntry(V(), u"LONGFI~1.TXT", u"dest"));
  ExpectClean();
  EXPECT_EQ(Typed("dest/Long File Name.txt"), PatternBytes(100, 1));
}

TEST_F(Crafted, TheHighClusterWordCountsOnlyOnFat32) {
  for (const auto& args : {std::vector<std::string>{"-F", "12"}, {"-F", "16"}}) {
    SCOPED_TRACE(args[1]);
    // Each format starts from a new file, so the cached bytes of the last round must go.
    bytes_.clear();
    Format(args, 16u << 20);
    Put("/file.bin", PatternBytes(9000, 5));
    FatEditor edit(Edit());
    // A high cluster word of 1 would point far from the data if it were used; the engine reads
    // only the low word outside FAT32.
    edit.SetEntryHighWord(edit.FindEntry("FILE    BIN"), 0x0001);
    Mount();
    auto file = OpenFileStream(V(), u"file.bin", 1);
    ASSERT_TRUE(file);
    EXPECT_EQ(ReadAll(*file), PatternBytes(9000, 5));
    file.reset();
    EXPECT_EQ(Typed("file.bin"), PatternBytes(9000, 5));  // mtools agrees
  }
}

TEST_F(Crafted, DeletingAFileWithABrokenChainIsDoneAndCountsAgain) {
  Format({"-F", "16", "-s", "4"}, 16u << 20);
  Put("/broken.bin", PatternBytes(3 * 2048, 6));
  FatEditor edit(Edit());
  const uint32_t first = edit.EntryCluster(edit.FindEntry("BROKEN  BIN"));
  // The FAT entry of the second cluster is set to 0, so the chain runs into a cluster marked free.
  edit.SetFat(edit.Fat(first), 0);  // the second cluster is marked free inside the chain
  Mount();
  EXPECT_TRUE(DeleteEntry(V(), u"broken.bin"));
  EXPECT_EQ(V().LastError(), kFatCorrupt);
  EXPECT_TRUE(LookupPath(V(), u"broken.bin").IsEmpty());
  const uint32_t counted = V().FreeCount();
  ASSERT_TRUE(m_.Save(image_));
  Bytes after = ReadWholeFile(image_);
  // The free count kept by the mount matches a fresh count of the saved FAT.
  EXPECT_EQ(counted, FatEditor(after).CountFree());
}

TEST_F(Crafted, FolderEntriesThatLeadNowhereAreNoFolders) {
  Format({"-F", "16", "-s", "1"}, 8u << 20);
  Put("/x.txt", PatternBytes(10, 1));
  ASSERT_TRUE(Mmd(image_, "/sub"));
  ASSERT_TRUE(Mmd(image_, "/sub/evil"));
  ASSERT_TRUE(Mmd(image_, "/low"));
  ASSERT_TRUE(Mmd(image_, "/high"));
  Put("/lowfile.bin", PatternBytes(600, 2));
  FatEditor edit(Edit());
  const uint32_t sub = edit.EntryCluster(edit.FindEntry("SUB        "));
  // EVIL gets cluster 0, which a folder entry cannot use.
  edit.SetEntryCluster(edit.FindEntry("EVIL       ", sub), 0);
  edit.SetEntryCluster(edit.FindEntry("LOW        "), 1);
  // Data clusters are numbered from 2, so ClusterCount() + 2 is one past the highest valid number;
  // cluster 1 lies below the lowest.
  edit.SetEntryCluster(edit.FindEntry("HIGH       "), edit.ClusterCount() + 2);
  edit.SetEntryCluster(edit.FindEntry("LOWFILE BIN"), 1);
  Mount();
  EXPECT_TRUE(LookupPath(V(), u"sub\\evil\\x.txt").IsEmpty());
  EXPECT_EQ(FolderCluster(V(), u"sub\\evil"), 0u);
  // Both numbers lie outside 2 to DataClusterCount() + 1. A stream opened on either yields no slot
  // and no byte, and reports the volume as corrupt.
  for (const uint32_t cluster : {1u, V().DataClusterCount() + 2}) {
    V().ResetLastError();
    auto stream = OpenClusterStream(V(), 1, cluster);
    uint8_t bytes[64];
    EXPECT_EQ(stream->NextSlot(), nullptr);
    EXPECT_EQ(stream->Read(bytes, sizeof bytes), 0u);
    EXPECT_EQ(V().LastError(), kFatCorrupt);
  }
  auto file = OpenFileStream(V(), u"lowfile.bin", 1);
  ASSERT_TRUE(file);
  uint8_t bytes[600];
  EXPECT_EQ(file->Read(bytes, sizeof bytes), 0u);  // never the sectors before the data area
  EXPECT_EQ(V().LastError(), kFatCorrupt);
}

TEST_F(Crafted, NamesAndPathsLongerThanTheRecordHoldsAreNeverCut) {
  Format({"-F", "16", "-s", "8"}, 16u << 20);
  ASSERT_TRUE(Mmd(image_, "/names"));
  FatEditor edit(Edit());
  const uint32_t names = edit.EntryCluster(edit.FindEntry("NAMES      "));
  // Both names, of 260 and 259 characters, are longer than FAT allows, so each entry must go by
  // its short name.
  const std::u16string base(259, u'a');
  // 260 characters from disk, and another entry named with its first 259.
  uint64_t slot = edit.FreeSlot(names);
  slot = edit.WriteLongNamedEntry(slot, base + u"b", "AAAAAA~1TXT", kAttrArchive, 0, 0);
  // The next entry starts at the slot returned plus 32 bytes, one entry further on.
  edit.WriteLongNamedEntry(slot + 32, base, "AAAAAA~2TXT", kAttrArchive, 0, 7);
  Mount();
  // A path deeper than the record's folder field.
  std::u16string deep = u"deep";
  ASSERT_TRUE(MakeFolder(V(), deep));
  for (int i = 0; i < 3; ++i) {
    // After three rounds the path is 4 + 3 × 101 = 307 characters long.
    deep += u"\\" + std::u16string(100, char16_t(u'k' + i));
    ASSERT_TRUE(MakeFolder(V(), deep));
  }
  ASSERT_TRUE(WriteFileThroughVolume(V(), deep + u"\\inner.txt", PatternBytes(3, 1)));

  TWLFindData record{};
  auto state = FindState::FindFirst(V(), u"", u"*", true, record);
  int listed = 0;
  // The bound of 100 ends the loop even if FindNext never reports the end.
  for (; record.status == TWL_FIND_ENTRY && listed < 100; ++listed) {
    char16_t folder[TWL_FIND_NAME_CHARS], name[TWL_FIND_NAME_CHARS];
    TWLCopyFindText(folder, record.folder);
    TWLCopyFindText(name, record.displayName);
    std::u16string path(folder);
    if (!path.empty()) path += u'\\';
    path += name;
    // Every name listed leads back to the very entry it was listed for.
    const DirEntry found = LookupPath(V(), path);
    EXPECT_FALSE(found.IsEmpty()) << Utf8(path);
    // The fields are copied into locals because EXPECT_EQ binds references, and a reference cannot
    // bind to a member of a packed struct.
    const uint32_t listedSize = record.fileSize;  // the record is packed
    const uint32_t listedCluster = record.firstCluster;
    EXPECT_EQ(found.Size(), listedSize) << Utf8(path);
    EXPECT_EQ(found.FirstCluster(), listedCluster) << Utf8(path);
    state->FindNext(record);
  }
  EXPECT_EQ(+record.status, TWL_FIND_NO_MORE);
  EXPECT_GE(listed, 5);
  EXPECT_EQ(DisplayName(LookupPath(V(), u"names\\AAAAAA~1.TXT")), u"AAAAAA~1.TXT");
}

TEST_F(Crafted, DotDotAndALeadingBackslashResolveAsTheirSplitGivesThem) {
  Format({"-F", "12"}, 4u << 20);
  ASSERT_TRUE(Mmd(image_, "/dir"));
  Put("/dir/file.txt", PatternBytes(20, 1));
  Mount();
  // The error is set beforehand, so kFatNotFound afterwards shows that the lookup set it itself.
  V().SetLastError(kFatNameExists);
  // ".." is looked up like any other name and not taken as the parent.
  EXPECT_TRUE(LookupPath(V(), u"dir\\..").IsEmpty());
  EXPECT_EQ(V().LastError(), kFatNotFound);
  EXPECT_EQ(FileSizeOf(V(), u"\\dir\\file.txt"), 20u);
  EXPECT_EQ(GetAttributes(V(), u"\\dir"), kAttrFolder);
  // A doubled backslash leaves an empty segment, and a lone backslash names no entry, so both find
  // nothing.
  EXPECT_TRUE(LookupPath(V(), u"\\\\dir").IsEmpty());
  EXPECT_TRUE(LookupPath(V(), u"\\").IsEmpty());
}

TEST_F(Crafted, RawWritesOverTheFatAndFsInfoAreNotUndone) {
  struct Kind {
    std::vector<std::string> args;
    uint64_t bytes;
  };
  for (const Kind& kind :
       {Kind{{"-F", "12"}, 4u << 20}, Kind{{"-F", "32", "-s", "1"}, 40u << 20}}) {
    SCOPED_TRACE(kind.args[1]);
    bytes_.clear();
    Format(kind.args, kind.bytes);
    Put("/before.bin", PatternBytes(3000, 1));
    Mount();
    ASSERT_TRUE(WriteFileThroughVolume(V(), u"ours first.bin", PatternBytes(700, 2)));
    // Another writer changes the volume behind the engine, and the whole image comes
    // back through the raw-sector path.
    ASSERT_TRUE(m_.Save(image_, true));
    Put("/theirs.bin", PatternBytes(20000, 3));
    const Bytes changed = ReadWholeFile(image_);
    // Every sector of the changed image is written through the raw path. The engine's next
    // allocation must then follow the new FAT and FSInfo, so that theirs.bin is not overwritten.
    ASSERT_EQ(WriteRawBytes(V(), 0, V().TotalSectors(), changed.data(), uint32_t(changed.size())),
              changed.size());
    ASSERT_TRUE(WriteFileThroughVolume(V(), u"ours after.bin", PatternBytes(20000, 4)));
    ExpectClean();
    EXPECT_EQ(Typed("theirs.bin"), PatternBytes(20000, 3));
    EXPECT_EQ(Typed("ours after.bin"), PatternBytes(20000, 4));
  }
}

TEST_F(Crafted, ATruncateWhoseFatReadFailsChangesNothing) {
  Format({"-F", "16", "-s", "1"}, 8u << 20);
  Put("/three.bin", PatternBytes(1500, 8));
  MemorySectorSource inner(Edit());
  FaultInjectingSource faulty(inner);
  {
    auto volume = MountFatVolume(&faulty);
    ASSERT_TRUE(volume);
    auto file = OpenFileStream(*volume, u"three.bin", 1);
    ASSERT_TRUE(file);
    file->SetPosition(10);
    // The next read of sector 1 fails. The truncate must then fail with kFatIoError and leave the
    // FAT and the entry untouched.
    faulty.FailRead(1);  // the FAT sector of the chain
    EXPECT_FALSE(file->Truncate());
    EXPECT_EQ(volume->LastError(), kFatIoError);
    faulty.Heal();
  }
  // The volume was destroyed at the end of the block, so inner holds everything that was ever
  // written. fsck.fat and mtools then show the file whole.
  ASSERT_TRUE(WriteWholeFile(image_, inner.Image()));
  std::string report;
  EXPECT_TRUE(FsckClean(image_, &report)) << report;
  EXPECT_EQ(Typed("three.bin"), PatternBytes(1500, 8));
}
