// Long-name entries as written, raw sector access, and the fixed root region.
#include "raw_engine/fat/dir_entry.h"

#include <gtest/gtest.h>

#include "platform/byte_order.h"
#include "raw_engine/fat/fat_names.h"
#include "raw_engine/fat/fat_stream.h"
#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/testing/mounted_image.h"
#include "raw_engine/fat/testing/tree_listing.h"
#include "raw_engine/fat/volume_ops.h"

using vesp::platform::LoadLe16;

using namespace VespRawDetail;
using namespace vesp::fat_testing;

namespace {

// The raw 32-byte slots of the root, in disk order, up to the end marker.
std::vector<std::vector<uint8_t>> RootSlots(FatVolume& v) {
  std::vector<std::vector<uint8_t>> slots;
  auto root = OpenClusterStream(v, 1, v.RootFolderCluster());
  uint8_t raw[32];
  while (root->Read(raw, 32) == 32 && raw[0] != 0) slots.emplace_back(raw, raw + 32);
  return slots;
}

}  // namespace

// Thirteen characters fill one long-name entry, so that file takes 2 slots; fourteen need two
// long-name entries plus the short entry, 3 slots, for 5 in all. In the first byte, 0x41 is order
// 1 with the 0x40 flag that marks the last part. The thirteenth character sits at offset 30. Byte
// 13 carries the checksum of the following short entry's 11 name bytes.
TEST(LongNameEntries, ThirteenCharactersTakeOneEntryFourteenTakeTwo) {
  MountedImage m;
  ASSERT_TRUE(m.Mount(BuildFatImage(16, 5000)));
  ASSERT_TRUE(WriteFileThroughVolume(m.Volume(), u"abcdefghijklm", {}));
  ASSERT_TRUE(WriteFileThroughVolume(m.Volume(), u"abcdefghijklmn", {}));
  const auto slots = RootSlots(m.Volume());
  ASSERT_EQ(slots.size(), 2u + 3u);
  // 13 characters: one part, order 0x41, no terminator.
  EXPECT_EQ(slots[0][0], 0x41);
  EXPECT_EQ(slots[0][11], 0x0F);
  EXPECT_EQ(LoadLe16(&slots[0][30]), u'm');
  EXPECT_EQ(slots[0][13], ShortNameChecksum(slots[1].data()));
  // 14 characters: the part on disk first holds "n", 0x0000 and eleven 0xFFFF.
  EXPECT_EQ(slots[2][0], 0x42);
  EXPECT_EQ(LoadLe16(&slots[2][1]), u'n');
  EXPECT_EQ(LoadLe16(&slots[2][3]), 0x0000);
  for (size_t at : {5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30})
    EXPECT_EQ(LoadLe16(&slots[2][at]), 0xFFFF) << at;
  // The part nearer the short entry has order 1 without the last-part flag. Its bytes 26 and 27
  // are zero.
  EXPECT_EQ(slots[3][0], 0x01);
  EXPECT_EQ(LoadLe16(&slots[3][1]), u'a');
  EXPECT_EQ(slots[3][26], 0);
  EXPECT_EQ(slots[3][27], 0);
  // README.TXT needs no long name; readme.txt gets one.
  ASSERT_TRUE(WriteFileThroughVolume(m.Volume(), u"README.TXT", {}));
  // "README.TXT" fits 8.3 in upper case and takes only its short entry (1 slot), while "other.txt"
  // takes a long-name entry plus its short entry (2 slots): 5 + 1 + 2 = 8, with more[6] being the
  // long-name entry.
  ASSERT_TRUE(WriteFileThroughVolume(m.Volume(), u"other.txt", {}));
  const auto more = RootSlots(m.Volume());
  ASSERT_EQ(more.size(), 5u + 1u + 2u);
  EXPECT_EQ(std::string(more[5].begin(), more[5].begin() + 11), "README  TXT");
  EXPECT_EQ(more[6][11], 0x0F);
}

// Twenty-nine characters need three long-name entries plus the short entry, four slots. RootSlots
// keeps reading past 0xE5 slots, since only a first byte of 0 ends it, so every slot can be
// checked.
TEST(LongNameEntries, DeletingTakesTheLongNameWithIt) {
  MountedImage m;
  ASSERT_TRUE(m.Mount(BuildFatImage(16, 5000)));
  ASSERT_TRUE(WriteFileThroughVolume(m.Volume(), u"a name that takes three slots", {}));
  ASSERT_TRUE(DeleteEntry(m.Volume(), u"a name that takes three slots"));
  for (const auto& slot : RootSlots(m.Volume())) EXPECT_EQ(slot[0], kEntryDeleted);
}

// Two 512-byte sectors span 1024 bytes. A 700-byte write covers the first sector and 188 bytes of
// the second, and the other 324 bytes of that sector must come back unchanged.
TEST(RawSectors, PartialLastSectorsGoThroughAOneSectorBuffer) {
  MountedImage m;
  ASSERT_TRUE(m.Mount(BuildFatImage(16, 5000)));
  FatVolume& v = m.Volume();
  const uint32_t sector = v.FirstDataSector() + 10;
  std::vector<uint8_t> before(1024);
  ASSERT_EQ(ReadRawBytes(v, sector, 2, before.data(), 1024), 1024u);
  const std::vector<uint8_t> bytes = PatternBytes(700, 3);
  EXPECT_EQ(WriteRawBytes(v, sector, 2, bytes.data(), 700), 700u);
  std::vector<uint8_t> got(700);
  EXPECT_EQ(ReadRawBytes(v, sector, 2, got.data(), 700), 700u);
  EXPECT_EQ(got, bytes);
  std::vector<uint8_t> whole(1024);
  ReadRawBytes(v, sector, 2, whole.data(), 1024);
  EXPECT_TRUE(std::equal(whole.begin() + 700, whole.end(),
                         before.begin() + 700));  // the rest of the sector kept
  // Two sectors starting at the volume's last sector run past its end, so nothing is read and the
  // volume records an I/O error.
  EXPECT_EQ(ReadRawBytes(v, v.TotalSectors() - 1, 2, whole.data(), 1024), 0u);  // past the end
  EXPECT_EQ(v.LastError(), kFatIoError);
}

// The FAT12 root here is a fixed region of 512 entries, 16384 bytes. A 32-byte write starting 16
// bytes before its end is refused, because the region cannot grow, while a zero-length write still
// succeeds.
TEST(FixedRoot, IsReadWholeAndNeverGrows) {
  MountedImage m;
  ASSERT_TRUE(m.Mount(BuildFatImage(12, 1000)));
  auto root = OpenClusterStream(m.Volume(), 3, RootDirCluster);
  EXPECT_EQ(root->GetSize(), 512u * 32u);
  root->SetPosition(root->GetSize() - 16);
  const uint8_t bytes[32] = {};
  EXPECT_FALSE(root->Write(bytes, 32));
  EXPECT_TRUE(root->Write(bytes, 0));
  EXPECT_EQ(root->Locate(16).byteOffset, 0u);
  EXPECT_EQ(m.Volume().LastError(), kFatChainMismatch);
}
