// Reading volumes that mkfs.fat and mtools made, and writing volumes that fsck.fat and
// mtools then accept and read back the same.
#include <gtest/gtest.h>

#include "platform/byte_order.h"
#include "raw_engine/fat/dir_entry.h"
#include "raw_engine/fat/fat_file.h"
#include "raw_engine/fat/fat_names.h"
#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/testing/mounted_image.h"
#include "raw_engine/fat/testing/tree_listing.h"
#include "raw_engine/fat/volume_ops.h"

using vesp::platform::LoadLe32;

using namespace VespRawDetail;
using namespace vesp::fat_testing;

namespace {

struct Format {
  const char* name;
  std::vector<std::string> args;
  uint64_t bytes;
  int type;
};

// Image sizes are 2 MiB, 32 MiB and 40 MiB (2u << 20 is 2 * 1048576 bytes); the FAT32 image also
// passes "-s 1" to mkfs for one sector per cluster.
const Format kFormats[] = {
    {"fat12", {"-F", "12"}, 2u << 20, 12},
    {"fat16", {"-F", "16"}, 32u << 20, 16},
    {"fat32", {"-F", "32", "-s", "1"}, 40u << 20, 32},
};

class EachFatType : public ::testing::TestWithParam<Format> {
 protected:
  // Each test starts from a fresh image made by mkfs in its own temporary folder; a failed assert
  // here stops the test before its body runs.
  void SetUp() override {
    image_ = dir_.File("mkfs.img");
    ASSERT_TRUE(MakeFatImage(image_, GetParam().bytes, GetParam().args));
  }
  // The whole image is read into memory and mounted there; nothing reaches the image file until
  // Save.
  bool MountImageFile() { return mounted_.Mount(ReadWholeFile(image_)); }
  // Call only after a successful mount: the in-memory volume is saved back, fsck must find it
  // clean (its report shows on failure), and the tree mtools lists must match the volume's own
  // listing.
  void ExpectCleanAndListedAsWritten() {
    ASSERT_TRUE(mounted_.Save(image_));
    std::string report;
    EXPECT_TRUE(FsckClean(image_, &report)) << report;
    EXPECT_EQ(MdirTree(image_), ListTree(mounted_.Volume()));
  }
  // Writes a host-side file in the temporary folder and returns its path, so mcopy can copy it
  // into the image.
  std::string Local(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir_.File(name);
    WriteWholeFile(path, bytes);
    return path;
  }

  TempDir dir_;
  std::string image_;
  MountedImage mounted_;
};

}  // namespace

TEST_P(EachFatType, ReadsWhatMtoolsWrote) {
  struct File {
    std::string path;  // inside the image, "/" separated
    size_t size;
  };
  const File files[] = {
      {"readme.txt", 3000},
      {"\xC3\x84rger.txt", 10},
      {"A long file name with spaces.text", 70001},
      {"Sub Folder/inner.bin", 5000},
      {"Sub Folder/Deeper/x.dat", 1},
      {"empty.dat", 0},
  };
  ASSERT_TRUE(Mmd(image_, "/Sub Folder"));
  ASSERT_TRUE(Mmd(image_, "/Sub Folder/Deeper"));
  // The seed names each host file and picks its pattern, so the k-th file holds PatternBytes(size,
  // k); the read loop below resets it to 1 to rebuild the same bytes.
  uint32_t seed = 1;
  for (const File& f : files) {
    ASSERT_TRUE(McopyIn(image_, Local("in" + std::to_string(seed), PatternBytes(f.size, seed)),
                        "/" + f.path))
        << f.path;
    ++seed;
  }
  ASSERT_TRUE(MountImageFile());
  EXPECT_EQ(ListTree(mounted_.Volume()), MdirTree(image_));

  seed = 1;
  for (const File& f : files) {
    std::u16string path = Utf16(f.path);
    // The volume takes UTF-16 paths with backslash separators, while the table above uses mtools'
    // slashes.
    std::replace(path.begin(), path.end(), u'/', u'\\');
    // Each file is read twice, with two chunk sizes; both reads must give back the same pattern
    // bytes.
    for (uint32_t chunk : {1000u, 65536u}) {
      std::vector<uint8_t> got;
      ASSERT_TRUE(ReadFileThroughVolume(mounted_.Volume(), path, &got, chunk)) << f.path;
      EXPECT_EQ(got, PatternBytes(f.size, seed)) << f.path;
    }
    ++seed;
  }
  // mtools stores readme.txt as README.TXT with the lower-case flags.
  const DirEntry readme = LookupPath(mounted_.Volume(), u"README.TXT");
  ASSERT_FALSE(readme.IsEmpty());
  EXPECT_EQ(DisplayName(readme), u"readme.txt");
  // Path lookup ignores case in every component: "sub folder" and "DEEPER" reach what mmd created
  // as "Sub Folder" and "Deeper".
  EXPECT_FALSE(LookupPath(mounted_.Volume(), u"sub folder\\DEEPER\\X.DAT").IsEmpty());
  EXPECT_EQ(FileSizeOf(mounted_.Volume(), u"empty.dat"), 0u);
  EXPECT_EQ(mounted_.Volume().LastError(), 0);
}

TEST_P(EachFatType, WritesWhatFsckAndMtoolsAccept) {
  ASSERT_TRUE(MountImageFile());
  FatVolume& v = mounted_.Volume();
  const uint32_t cs = v.ClusterSize();
  const std::vector<uint8_t> hello = {'H', 'e', 'l', 'l', 'o'};
  // Three whole clusters plus 17 bytes, written in 777-byte calls, so most calls end inside a
  // cluster.
  const std::vector<uint8_t> data = PatternBytes(3 * cs + 17, 7);
  // 1.5 MiB plus 5 bytes written in 1 MiB calls, so the last call leaves a partial cluster.
  const std::vector<uint8_t> big = PatternBytes(1536 * 1024 + 5, 9);
  ASSERT_TRUE(WriteFileThroughVolume(v, u"Hello World.txt", hello));
  ASSERT_TRUE(MakeFolder(v, u"Docs"));
  ASSERT_TRUE(MakeFolder(v, u"Docs\\Deep"));
  ASSERT_TRUE(WriteFileThroughVolume(v, u"Docs\\Deep\\data.bin", data, 777));
  ASSERT_TRUE(WriteFileThroughVolume(v, u"Docs\\empty", {}));
  ASSERT_TRUE(WriteFileThroughVolume(v, u"README.TXT", hello));
  ASSERT_TRUE(WriteFileThroughVolume(v, u"\u00C4rger \u65E5.txt", hello));
  ASSERT_TRUE(WriteFileThroughVolume(v, u"big.bin", big, 1 << 20));
  EXPECT_EQ(v.LastError(), 0);
  ExpectCleanAndListedAsWritten();

  EXPECT_EQ(Mtype(image_, "/Hello World.txt").output, "Hello");
  EXPECT_EQ(Mtype(image_, "/README.TXT").output, "Hello");
  for (const auto& [path, bytes] :
       {std::pair{std::string("/Docs/Deep/data.bin"), data}, {"/big.bin", big}}) {
    const std::string out = dir_.File("out.bin");
    // The output from the previous pass is removed first, so a copy that fails cannot leave old
    // bytes that still compare equal.
    std::remove(out.c_str());
    ASSERT_TRUE(McopyOut(image_, path, out));
    EXPECT_EQ(ReadWholeFile(out), bytes) << path;
  }
  // An empty file owns no cluster.
  EXPECT_EQ(LookupPath(mounted_.Volume(), u"Docs\\empty").FirstCluster(), 0u);
}

TEST_P(EachFatType, RewritingTruncatingAndWritingInTheMiddle) {
  ASSERT_TRUE(MountImageFile());
  FatVolume& v = mounted_.Volume();
  const uint32_t cs = v.ClusterSize();
  std::vector<uint8_t> content = PatternBytes(5 * cs, 3);
  ASSERT_TRUE(WriteFileThroughVolume(v, u"f.bin", content));
  const uint32_t freeAfterFive = v.FreeCount();
  // Open with truncation: the old clusters go back.
  content = PatternBytes(cs + 1, 4);
  // cs + 1 bytes need two clusters, where five were used before: 5 - 2 = 3 clusters come back to
  // the free count.
  ASSERT_TRUE(WriteFileThroughVolume(v, u"f.bin", content));
  EXPECT_EQ(v.FreeCount(), freeAfterFive + 3);
  {
    auto file = OpenFileStream(v, u"f.bin", 1);
    ASSERT_TRUE(file);
    EXPECT_EQ(SeekFile(*file, 10, 0), 0u);
    // Written at offset 10, cs bytes end at 10 + cs, past the old end at cs + 1, so the file grows
    // to cs + 10 bytes; content is grown and patched the same way to mirror it.
    const std::vector<uint8_t> patch = PatternBytes(cs, 5);  // across the cluster boundary
    ASSERT_TRUE(file->Write(patch.data(), uint32_t(patch.size())));
    content.resize(std::max<size_t>(content.size(), 10 + patch.size()));
    std::copy(patch.begin(), patch.end(), content.begin() + 10);
  }
  ExpectCleanAndListedAsWritten();
  const std::string out = dir_.File("out.bin");
  ASSERT_TRUE(McopyOut(image_, "/f.bin", out));
  EXPECT_EQ(ReadWholeFile(out), content);
  {
    auto file = OpenFileStream(mounted_.Volume(), u"f.bin", 1);
    ASSERT_TRUE(file);
    SeekFile(*file, 1, 0);
    // Truncation cuts the file at the current position, here after the first byte.
    ASSERT_TRUE(file->Truncate());
    EXPECT_EQ(file->GetSize(), 1u);
  }
  ExpectCleanAndListedAsWritten();
  EXPECT_EQ(Mtype(image_, "/f.bin").output, std::string(1, char(content[0])));
  {
    auto file = OpenFileStream(mounted_.Volume(), u"f.bin", 1);
    SeekFile(*file, 0, 0);
    // A cut at 0 frees the whole chain, and the entry's first cluster must drop to 0.
    ASSERT_TRUE(file->Truncate());
  }
  EXPECT_EQ(LookupPath(mounted_.Volume(), u"f.bin").FirstCluster(), 0u);
  ExpectCleanAndListedAsWritten();
}

INSTANTIATE_TEST_SUITE_P(Formats, EachFatType, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LargeFiles, WritingStopsAtFourGibibytesLessOneInsteadOfWrapping) {
  // 4.5 GiB of 32 KiB clusters; only the metadata is kept in memory.
  const uint32_t spc = 64;
  // 147456 clusters of 32 KiB is 4831838208 bytes, the 4.5 GiB above.
  const uint32_t clusters = 147456;
  std::vector<uint8_t> meta = BuildFatImage(32, clusters, spc, true);
  // The FAT boot sector keeps its 32-bit total sector count at byte offset 32.
  const uint32_t total = LoadLe32(meta.data() + 32);
  MetadataOnlySource source(std::move(meta), total);
  auto volume = MountFatVolume(&source);
  ASSERT_TRUE(volume);
  auto file = OpenFileStream(*volume, u"huge.bin", 6);
  ASSERT_TRUE(file);
  // 64 MiB per call; 64 calls would write exactly 4 GiB, one byte more than a FAT file may hold.
  std::vector<uint8_t> chunk(64u << 20, 0x5A);
  bool ok = true;
  int calls = 0;
  while (ok && calls < 100) {
    ok = file->Write(chunk.data(), uint32_t(chunk.size()));
    ++calls;
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(calls, 64);  // 63 whole calls, the 64th stops one byte short
  EXPECT_EQ(file->GetSize(), 0xFFFFFFFFu);
  EXPECT_EQ(file->Position(), 0xFFFFFFFFu);
  EXPECT_EQ(volume->LastError(), kFatVolumeFull);
  file.reset();
  // Once the stream is closed, the size must also be in the directory entry.
  EXPECT_EQ(FileSizeOf(*volume, u"huge.bin"), 0xFFFFFFFFu);
  // The chain covers exactly the size, and seeking back from the end is 64-bit safe.
  const uint32_t used = clusters - 1 - volume->FreeCount();
  // 0xFFFFFFFF bytes round up to 131072 clusters of 32768 bytes, which is 0x100000000 bytes.
  EXPECT_EQ(uint64_t(used) * volume->ClusterSize(), 0x100000000ull);
  auto again = OpenFileStream(*volume, u"huge.bin", 1);
  ASSERT_TRUE(again);
  SeekFile(*again, -1, 2);
  EXPECT_EQ(again->Position(), 0u);
  SeekFile(*again, 0, 1);
  EXPECT_EQ(again->Position(), 0xFFFFFFFFu);
  SeekFile(*again, 16, 1);
  EXPECT_EQ(again->Position(), 0xFFFFFFFFu - 16);
}
