// The path and file-handle functions over mkfs.fat images. After every change the image
// must pass fsck.fat -n, and mtools must read back what the engine wrote.
#include "raw_engine/fat/testing/fat_tools.h"
#include "raw_engine/fsapi/testing/export_helpers.h"
#include "raw_engine/fsapi/testing/mounted_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

using namespace vesp::testing;

namespace {

// One FAT variant: the FAT width, the image size in KiB, and any extra mkfs.fat arguments.
struct Geometry {
  int fatBits;
  uint32_t sizeKiB;
  std::vector<std::string> mkfs;
};

// FAT12 on 2 MiB with mkfs defaults. FAT16 on 4 MiB and FAT32 on 40 MiB, both with one sector per
// cluster, so small writes already cross many clusters.
const Geometry kGeometries[] = {{12, 2048, {}}, {16, 4096, {"-s", "1"}}, {32, 40960, {"-s", "1"}}};

std::string Pattern(size_t size) {
  std::string s(size, 0);
  // The i/511 term shifts the 26-letter cycle every 511 bytes, so equal-length pieces at different
  // offsets differ. For example, i=0 gives 'a', i=1 gives 'h', and i=511 gives (3577+1)%26=16,
  // 'q'.
  for (size_t i = 0; i < size; ++i) s[i] = char('a' + (i * 7 + i / 511) % 26);
  return s;
}

// The starting image of every test, made once per FAT type; each test works on a copy.
const FatImage& Template(const Geometry& g) {
  struct Made {
    vesp::fat_testing::TempDir folder;
    std::unique_ptr<FatImage> image;
  };
  // Keyed by FAT width and built on first use. Each TempDir lives in the static map, so the
  // template file outlasts every test that copies it.
  static std::map<int, Made> made;
  Made& m = made[g.fatBits];
  if (!m.image) {
    m.image = std::make_unique<FatImage>(m.folder.Path(), g.fatBits, g.sizeKiB, g.mkfs);
    // Any mtools failure throws, so a test never starts from a half-filled template.
    if (!m.image->PutFile("existing.txt", Pattern(3000)) || !m.image->MakeFolder("Docs") ||
        !m.image->PutFile("Docs\\inner.txt", "inner"))
      throw std::runtime_error("mtools could not fill the template");
  }
  return *m.image;
}

class PathExports : public ::testing::TestWithParam<Geometry> {
 protected:
  void SetUp() override {
    // Copies the template into this test's own folder, so changes never reach the shared image or
    // other tests.
    image_ = std::make_unique<FatImage>(folder_.Path(), Template(GetParam()));
  }

  // FAT32 images are large; the tests that only exercise the export layer, not the
  // layout of the type, run on FAT12 and FAT16 alone.
  bool SkipOnFat32() const { return GetParam().fatBits == 32; }

  void ExpectClean() {
    std::string report;
    // The fsck report is printed only when the check fails.
    EXPECT_TRUE(image_->IsClean(&report)) << report;
  }

  vesp::fat_testing::TempDir folder_;
  std::unique_ptr<FatImage> image_;
};

TEST_P(PathExports, WrittenFileReadsBackThroughMtools) {
  const std::string content = Pattern(70000);
  {
    MountedImage mounted(*image_);
    const TWLVolumeHandle v = mounted.handle();
    // Opening a missing file for reading fails with not-found. Opening it for writing then creates
    // it.
    EXPECT_EQ(TWLFileOpenA(v, "Docs\\new file.bin", TWL_OPEN_READ), TWL_INVALID_FILE);
    EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_NOT_FOUND);
    const TWLFileHandle f = TWLFileOpenA(v, "Docs\\new file.bin", TWL_OPEN_WRITE);
    ASSERT_NE(f, TWL_INVALID_FILE);
    EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_NONE);
    // A zero-byte write reports 0 and leaves the file empty.
    EXPECT_EQ(TWLFileWrite(f, content.data(), 0), 0u);
    // Written in odd pieces so that writes cross cluster boundaries.
    size_t done = 0;
    // Pieces are 1237·k bytes. The first ten total 55·1237=68035, so the eleventh is cut to
    // 70000-68035=1965. The piece < 100 bound stops a loop that never advances.
    for (size_t piece = 1; done < content.size() && piece < 100; ++piece) {
      const uint32_t n = uint32_t(std::min<size_t>(piece * 1237, content.size() - done));
      ASSERT_EQ(TWLFileWrite(f, content.data() + done, n), n);
      done += n;
    }
    ASSERT_EQ(done, content.size());
    TWLFileClose(f);
    // The differently cased path still finds the file, so lookups ignore case.
    EXPECT_EQ(TWLFileGetSizeA(v, "docs\\NEW FILE.BIN"), content.size());
    // Unmounted inside the scope, so everything is on disk before mtools reads the image.
    mounted.Unmount();
  }
  std::string back;
  ASSERT_TRUE(image_->ReadFile("Docs\\new file.bin", back));
  EXPECT_EQ(back, content);
  ExpectClean();
}

TEST_P(PathExports, ReadAndSeekFollowTheirRules) {
  if (SkipOnFat32()) GTEST_SKIP() << "covered on FAT12 and FAT16";
  const std::string content = Pattern(3000);
  MountedImage mounted(*image_);
  const TWLFileHandle f = TWLFileOpenA(mounted.handle(), "existing.txt", TWL_OPEN_READ);
  ASSERT_NE(f, TWL_INVALID_FILE);
  std::string buffer(5000, 0);
  EXPECT_EQ(TWLFileRead(f, buffer.data(), 0), 0u);
  // Asking for 5000 bytes of a 3000-byte file returns the 3000 that exist.
  EXPECT_EQ(TWLFileRead(f, buffer.data(), 5000), 3000u);
  EXPECT_EQ(buffer.substr(0, 3000), content);
  EXPECT_EQ(TWLFileRead(f, buffer.data(), 10), 0u);               // at the end
  // Seeks return the position before the move. Here that is 3000, and the new position is
  // 3000-100=2900.
  EXPECT_EQ(TWLFileSeek(f, 100, TWL_SEEK_BACK_FROM_END), 3000u);  // returns the old position
  EXPECT_EQ(TWLFileRead(f, buffer.data(), 5000), 100u);
  EXPECT_EQ(buffer.substr(0, 100), content.substr(2900));
  EXPECT_EQ(TWLFileSeek(f, 3, TWL_SEEK_FROM_START), 3000u);
  // From 3, moving -5 would give -2; the next seek returns 0, so the position was held at 0.
  // Likewise 9000 from the start is held at the 3000-byte end, which the following call returns.
  EXPECT_EQ(TWLFileSeek(f, -5, TWL_SEEK_FROM_CURRENT), 3u);
  EXPECT_EQ(TWLFileSeek(f, 9000, TWL_SEEK_FROM_START), 0u);
  // Origin 3 is none of the three: the position stays at 3000, the invalid-argument code is set,
  // and the seek of 0 after it confirms no move.
  EXPECT_EQ(TWLFileSeek(f, 0, 3), 3000u);  // bad origin: no move
  EXPECT_EQ(TWLGetLastError(mounted.handle()), TWL_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TWLFileSeek(f, 0, TWL_SEEK_FROM_CURRENT), 3000u);
  TWLFileClose(f);
}

TEST_P(PathExports, TruncateAndReopenForWritingShrinkTheFile) {
  if (SkipOnFat32()) GTEST_SKIP() << "covered on FAT12 and FAT16";
  {
    MountedImage mounted(*image_);
    const TWLVolumeHandle v = mounted.handle();
    TWLFileHandle f = TWLFileOpenA(v, "existing.txt", TWL_OPEN_READ);
    ASSERT_NE(f, TWL_INVALID_FILE);
    TWLFileSeek(f, 1000, TWL_SEEK_FROM_START);
    // Truncation cuts at the current position of 1000, so the file keeps bytes 0 to 999.
    EXPECT_TRUE(TWLFileTruncate(f));
    TWLFileClose(f);
    EXPECT_EQ(TWLFileGetSizeA(v, "existing.txt"), 1000u);
    // Reopening the 5-byte inner.txt for writing empties it, as the size of 0 below shows.
    f = TWLFileOpenA(v, "Docs\\inner.txt", TWL_OPEN_WRITE);
    ASSERT_NE(f, TWL_INVALID_FILE);
    TWLFileClose(f);
    EXPECT_EQ(TWLFileGetSizeA(v, "Docs\\inner.txt"), 0u);
    mounted.Unmount();
  }
  std::string back;
  ASSERT_TRUE(image_->ReadFile("existing.txt", back));
  EXPECT_EQ(back, Pattern(3000).substr(0, 1000));
  ExpectClean();
}

TEST_P(PathExports, FolderOperationsShowInMtoolsListing) {
  {
    MountedImage mounted(*image_);
    const TWLVolumeHandle v = mounted.handle();
    EXPECT_TRUE(TWLMakeDirectoryA(v, "New Folder"));
    EXPECT_TRUE(TWLMakeDirectoryA(v, "New Folder\\Child"));
    EXPECT_FALSE(TWLMakeDirectoryA(v, "New Folder"));
    EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_NAME_EXISTS);
    // A missing parent is reported as an invalid name, not as not-found.
    EXPECT_FALSE(TWLMakeDirectoryA(v, "Missing\\Child"));
    EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_INVALID_NAME);
    EXPECT_FALSE(TWLMakeDirectoryA(v, "bad?name"));
    EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_INVALID_NAME);

    EXPECT_TRUE(TWLRenameA(v, "existing.txt", "Renamed File.txt"));
    EXPECT_FALSE(TWLRenameA(v, "nothing.txt", "x.txt"));
    EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_NOT_FOUND);
    // A destination that is a file is found, and then is no folder for the new path.
    EXPECT_FALSE(TWLMoveA(v, "Docs", "Renamed File.txt"));
    EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_INVALID_NAME);
    // A destination that does not exist gives not-found, unlike a destination that is a file.
    EXPECT_FALSE(TWLMoveA(v, "Docs", "Nowhere"));
    EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_NOT_FOUND);
    // A folder into its own tree would leave the tree: refused as a destination that is
    // no folder for it, with nothing changed.
    EXPECT_FALSE(TWLMoveA(v, "New Folder", "New Folder\\Child"));
    EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_INVALID_NAME);
    EXPECT_FALSE(TWLMoveA(v, "New Folder", "New Folder"));
    EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_INVALID_NAME);
    EXPECT_TRUE(TWLMoveA(v, "Renamed File.txt", "New Folder\\Child"));
    EXPECT_TRUE(TWLMoveA(v, "Docs", "New Folder"));
    // After the move the old name no longer exists, so the attribute lookup returns its failure
    // value 0xFF.
    EXPECT_EQ(TWLFileGetAttrA(v, "Renamed File.txt"), 0xFF);
    EXPECT_EQ(TWLFileGetSizeA(v, "New Folder\\Child\\Renamed File.txt"), 3000u);
    EXPECT_EQ(TWLFileGetSizeA(v, "New Folder\\Docs\\inner.txt"), 5u);
    mounted.Unmount();
  }
  // mtools must list exactly these paths, so nothing is left at the root and nothing was
  // duplicated by the moves.
  EXPECT_EQ(ToolPaths(image_->path()),
            (std::set<std::string>{"New Folder", "New Folder\\Child",
                                   "New Folder\\Child\\Renamed File.txt", "New Folder\\Docs",
                                   "New Folder\\Docs\\inner.txt"}));
  ExpectClean();
}

TEST_P(PathExports, DeleteAndRemoveTreeFreeTheirSpace) {
  // Read before mounting, so the space freed by the deletions can be compared after unmount.
  const uint64_t freeBefore = ToolFreeBytes(image_->path());
  {
    MountedImage mounted(*image_);
    const TWLVolumeHandle v = mounted.handle();
    EXPECT_TRUE(TWLMakeDirectoryA(v, "Docs\\Sub"));
    const TWLFileHandle f = TWLFileOpenA(v, "Docs\\Sub\\deep.bin", TWL_OPEN_WRITE);
    const std::string content = Pattern(20000);
    ASSERT_EQ(TWLFileWrite(f, content.data(), uint32_t(content.size())), content.size());
    TWLFileClose(f);
    // RemoveDirectory on a file answers not-found, because there is no folder by that name.
    EXPECT_FALSE(TWLRemoveDirectoryA(v, "existing.txt"));
    EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_NOT_FOUND);
    // Removes a non-empty tree: Docs with inner.txt, Sub, and the 20000-byte deep.bin.
    EXPECT_TRUE(TWLRemoveDirectoryA(v, "Docs"));
    EXPECT_TRUE(TWLFileDeleteA(v, "existing.txt"));
    EXPECT_FALSE(TWLFileDeleteA(v, "existing.txt"));
    mounted.Unmount();
  }
  EXPECT_TRUE(ToolPaths(image_->path()).empty());
  // The free count must grow past the starting one, since the template's own files are gone as
  // well.
  EXPECT_GT(ToolFreeBytes(image_->path()), freeBefore);
  ExpectClean();
}

TEST_P(PathExports, AttributesAndTimesReachTheEntry) {
  if (SkipOnFat32()) GTEST_SKIP() << "covered on FAT12 and FAT16";
  {
    MountedImage mounted(*image_);
    const TWLVolumeHandle v = mounted.handle();
    const uint8_t attributes = TWLFileGetAttrA(v, "existing.txt");
    ASSERT_NE(attributes, 0xFF);
    // Bit 0x100 is outside the attribute byte and is masked away, so only the original bits plus
    // read-only and hidden come back.
    TWLFileSetAttrA(v, "existing.txt", 0x100u | attributes | TWL_ATTR_READ_ONLY | TWL_ATTR_HIDDEN);
    EXPECT_EQ(TWLFileGetAttrA(v, "existing.txt"),
              attributes | TWL_ATTR_READ_ONLY | TWL_ATTR_HIDDEN);
    EXPECT_EQ(TWLFileGetAttrA(v, ""), 0);
    EXPECT_EQ(TWLFileGetAttrA(v, "nope"), 0xFF);
    EXPECT_EQ(TWLFileGetSizeA(v, "nope"), 0xFFFFFFFFu);

    // 38 is an even second count, which FAT's two-second write-time resolution can store exactly.
    // So the record reads back byte for byte.
    const TWLDateTime when{2015, 3, 5, 14, 7, 38, 0};
    TWLFileSetDateTimeA(v, "existing.txt", TWL_TIME_LAST_WRITE, &when);
    TWLDateTime back{};
    TWLFileGetDateTimeA(v, "existing.txt", TWL_TIME_LAST_WRITE, &back);
    EXPECT_EQ(std::memcmp(&back, &when, sizeof when), 0);
    TWLDateTime untouched{1, 1, 1, 1, 1, 1, 1};
    // Selector 5 is refused. The record keeps its ones, and the invalid-argument code is set.
    TWLFileGetDateTimeA(v, "existing.txt", 5, &untouched);
    EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(untouched.year, 1);
    mounted.Unmount();
  }
  const std::string listing = image_->Listing("");
  // mdir shows the set time to the minute, so the stamp reached the directory entry on disk.
  EXPECT_NE(listing.find("2015-03-05  14:07"), std::string::npos) << listing;
  ExpectClean();
}

TEST_P(PathExports, Utf8AndUtf16NamesMeanTheSameEntry) {
  if (SkipOnFat32()) GTEST_SKIP() << "covered on FAT12 and FAT16";
  {
    MountedImage mounted(*image_);
    const TWLVolumeHandle v = mounted.handle();
    const TWLFileHandle f = TWLFileOpenA(v, "Größe äöü.txt", TWL_OPEN_WRITE);
    ASSERT_NE(f, TWL_INVALID_FILE);
    ASSERT_EQ(TWLFileWrite(f, "12345", 5), 5u);
    TWLFileClose(f);
    EXPECT_EQ(TWLFileGetSizeW(v, u"Größe äöü.txt"), 5u);
    EXPECT_TRUE(TWLMakeDirectoryW(v, u"Ordner ß"));
    EXPECT_EQ(TWLFileGetAttrA(v, "Ordner ß") & TWL_ATTR_FOLDER, TWL_ATTR_FOLDER);
    // Not UTF-8: refused as a name that cannot be converted.
    EXPECT_EQ(TWLFileOpenA(v, "bad\xff.txt", TWL_OPEN_WRITE), TWL_INVALID_FILE);
    EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_INVALID_NAME);
    mounted.Unmount();
  }
  // mtools runs in the C locale and shows these names transliterated; it must see both
  // new entries, and a fresh mount must read the names back from the disk unchanged.
  EXPECT_EQ(ToolPaths(image_->path()).size(), 5u);
  ExpectClean();
  MountedImage again(*image_);
  const auto names = Names(FindAll(again.handle(), "", "*", false));
  EXPECT_TRUE(names.count("Größe äöü.txt")) << ::testing::PrintToString(names);
  EXPECT_TRUE(names.count("Ordner ß"));
}

TEST_P(PathExports, ClosingTheVolumeClosesItsFilesAndEndsItsSearches) {
  TWLFileHandle f;
  TWLFindData* find;
  TWLVolumeHandle v;
  {
    MountedImage mounted(*image_);
    v = mounted.handle();
    // Left open on purpose, together with the search below, so the unmount has to end both.
    f = TWLFileOpenA(v, "left open.txt", TWL_OPEN_WRITE);
    ASSERT_NE(f, TWL_INVALID_FILE);
    ASSERT_EQ(TWLFileWrite(f, "abc", 3), 3u);
    find = TWLFindFirstA(v, "");
    ASSERT_NE(find, nullptr);
    ASSERT_EQ(+find->status, TWL_FIND_ENTRY);
    mounted.Unmount();
  }
  // Everything that belonged to the volume is refused now, without harm.
  EXPECT_EQ(+find->status, TWL_FIND_NO_MORE);
  TWLFindNext(find);
  EXPECT_EQ(+find->status, TWL_FIND_NO_MORE);
  TWLFindClose(find);
  EXPECT_EQ(TWLFileWrite(f, "x", 1), 0u);
  TWLFileClose(f);
  // The volume handle is gone, so the size lookup returns its failure value.
  EXPECT_EQ(TWLFileGetSizeA(v, "left open.txt"), 0xFFFFFFFFu);
  std::string back;
  ASSERT_TRUE(image_->ReadFile("left open.txt", back));
  // The three bytes written before unmount reached the disk even though the file was never closed
  // before then.
  EXPECT_EQ(back, "abc");
  ExpectClean();
}

TEST_P(PathExports, TwoThreadsWritingOneVolumeAreSerialised) {
  if (SkipOnFat32()) GTEST_SKIP() << "covered on FAT12 and FAT16";
  const std::string a = Pattern(40000), b = Pattern(30000);
  {
    MountedImage mounted(*image_);
    const TWLVolumeHandle v = mounted.handle();
    auto writer = [v](const char* name, const std::string& content) {
      const TWLFileHandle f = TWLFileOpenA(v, name, TWL_OPEN_WRITE);
      ASSERT_NE(f, TWL_INVALID_FILE);
      // Both lengths are multiples of 1000, so every write is a full 1000 bytes.
      for (size_t done = 0; done < content.size(); done += 1000)
        ASSERT_EQ(TWLFileWrite(f, content.data() + done, 1000), 1000u);
      TWLFileClose(f);
    };
    std::thread first(writer, "first.bin", std::cref(a));
    std::thread second(writer, "Docs\\second.bin", std::cref(b));
    // The main thread runs 200 recursive listings while both writers are busy, so searches and
    // writes share the volume at the same time.
    for (int i = 0; i < 200; ++i) FindAll(v, "", "*", true);
    first.join();
    second.join();
    mounted.Unmount();
  }
  std::string back;
  ASSERT_TRUE(image_->ReadFile("first.bin", back));
  EXPECT_EQ(back, a);
  ASSERT_TRUE(image_->ReadFile("Docs\\second.bin", back));
  EXPECT_EQ(back, b);
  ExpectClean();
}

// The codes callers are given for a full fixed root, a missing parent, a full volume and a
// write to a read-only volume: the ones they have always been given.
TEST(PathExportCodes, AFullRootAMissingParentAFullVolumeAndAReadOnlyVolume) {
  vesp::fat_testing::TempDir folder;
  {
    // A FAT16 image whose fixed root directory has 112 entries (mkfs.fat -r), so the root fills
    // long before the data area.
    FatImage image(folder.Path(), 16, 20480, {"-r", "112"});
    MountedImage mounted(image);
    const TWLVolumeHandle v = mounted.handle();
    int made = 0;
    // Creates F0, F1, and so on until an open fails. The 1000 bound stops the loop if it never
    // does.
    for (; made < 1000; ++made) {
      const TWLFileHandle f = TWLFileOpenA(v, ("F" + std::to_string(made)).c_str(), TWL_OPEN_WRITE);
      if (f == TWL_INVALID_FILE) break;
      TWLFileClose(f);
    }
    const std::vector<uint8_t> bytes = image.Bytes();
    // Boot-sector bytes 17 and 18 hold the root entry count, little-endian. Every created file
    // used one slot.
    EXPECT_EQ(made, bytes[17] | bytes[18] << 8) << "every slot of the root, then no more";
    EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_DISK_IO);
    EXPECT_FALSE(TWLMakeDirectoryA(v, "more"));
    EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_DISK_IO);
    // A missing parent gives invalid-name even on a full root, so that check comes before any slot
    // is needed.
    EXPECT_FALSE(TWLMakeDirectoryA(v, "NOSUCH\\SUB"));
    EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_INVALID_NAME);
    EXPECT_EQ(TWLFileOpenA(v, "NOSUCH\\new.txt", TWL_OPEN_WRITE), TWL_INVALID_FILE);
    EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_INVALID_NAME);
    mounted.Unmount();
    std::string report;
    EXPECT_TRUE(image.IsClean(&report)) << report;
  }
  {
    // FAT12 on 1 MiB with one sector per cluster. The 64 writes of 64 KiB total 4 MiB, so a write
    // comes up short before the bound.
    FatImage image(folder.Path(), 12, 1024, {"-s", "1"});
    MountedImage mounted(image);
    const TWLVolumeHandle v = mounted.handle();
    ASSERT_TRUE(TWLMakeDirectoryA(v, "dir"));
    const TWLFileHandle f = TWLFileOpenA(v, "fill.bin", TWL_OPEN_WRITE);
    ASSERT_NE(f, TWL_INVALID_FILE);
    const std::string chunk = Pattern(64 * 1024);
    int writes = 0;
    while (writes < 64 && TWLFileWrite(f, chunk.data(), uint32_t(chunk.size())) == chunk.size())
      ++writes;
    EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_VOLUME_FULL);
    TWLFileClose(f);
    // A new folder needs a cluster of its own, and the filled volume has none, so even a single
    // subfolder fails.
    EXPECT_FALSE(TWLMakeDirectoryA(v, "dir\\sub"));
    EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_VOLUME_FULL);
    mounted.Unmount();
    std::string report;
    EXPECT_TRUE(image.IsClean(&report)) << report;
  }
  {
    FatImage image(folder.Path(), 16, 4096, {"-s", "1"});
    // This is the read-only case of the test's name. Making a folder is refused with the disk I/O
    // code.
    MountedImage mounted(image, true);
    EXPECT_FALSE(TWLMakeDirectoryA(mounted.handle(), "dir"));
    EXPECT_EQ(TWLGetLastError(mounted.handle()), TWL_ERROR_DISK_IO);
  }
}

INSTANTIATE_TEST_SUITE_P(Fat, PathExports, ::testing::ValuesIn(kGeometries), [](const auto& info) {
  // Names the instances Fat12, Fat16 and Fat32 after the geometry's FAT width.
  return "Fat" + std::to_string(info.param.fatBits);
});

}  // namespace
