// Renames as a local file system makes them (RenameOver), each with one write failing at
// every step: a rename that reports failure leaves both names and both contents as they
// were, one that reports success stands whole with the replaced entry's clusters free,
// and fsck.fat and mtools agree with our reading after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>

#include "raw_engine/fat/fat_file.h"
#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/testing/mounted_image.h"
#include "raw_engine/fat/testing/tree_listing.h"
#include "raw_engine/fat/volume_ops.h"

using namespace VespRawDetail;
using namespace vesp::fat_testing;

namespace {

// The files of the starting volume and what each holds.
const std::map<std::u16string, std::vector<uint8_t>>& StartingFiles() {
  static const std::map<std::u16string, std::vector<uint8_t>> files = {
      {u"a\\x.bin", PatternBytes(1700, 1)},
      {u"a\\sub\\in.txt", PatternBytes(300, 2)},
      {u"b\\x.bin", PatternBytes(900, 3)},  // the source's name in the other folder
      {u"b\\y.bin", PatternBytes(2100, 4)},
      {u"b\\Long target name 1.bin", PatternBytes(100, 5)},  // takes LONGTA~1.BIN
  };
  return files;
}

struct Case {
  const char* name;
  std::u16string from, to;
  // Where each starting file is once the rename stands (a file not listed is gone).
  std::map<std::u16string, std::u16string> after;
};

const Case kCases[] = {
    {"FileOverAFileInAFolderHoldingItsName",
     u"a\\x.bin",
     u"b\\y.bin",
     {{u"a\\x.bin", u"b\\y.bin"},
      {u"a\\sub\\in.txt", u"a\\sub\\in.txt"},
      {u"b\\x.bin", u"b\\x.bin"},
      {u"b\\Long target name 1.bin", u"b\\Long target name 1.bin"}}},
    {"FileToANewNameWhoseShortNameIsTaken",
     u"a\\x.bin",
     u"b\\Long target name.bin",
     {{u"a\\x.bin", u"b\\Long target name.bin"},
      {u"a\\sub\\in.txt", u"a\\sub\\in.txt"},
      {u"b\\x.bin", u"b\\x.bin"},
      {u"b\\y.bin", u"b\\y.bin"},
      {u"b\\Long target name 1.bin", u"b\\Long target name 1.bin"}}},
    {"FileOverAFileInItsFolder",
     u"b\\x.bin",
     u"b\\y.bin",
     {{u"a\\x.bin", u"a\\x.bin"},
      {u"a\\sub\\in.txt", u"a\\sub\\in.txt"},
      {u"b\\x.bin", u"b\\y.bin"},
      {u"b\\Long target name 1.bin", u"b\\Long target name 1.bin"}}},
    {"ACaseOnlyChange",
     u"a\\x.bin",
     u"a\\X.Bin",
     {{u"a\\x.bin", u"a\\X.Bin"},
      {u"a\\sub\\in.txt", u"a\\sub\\in.txt"},
      {u"b\\x.bin", u"b\\x.bin"},
      {u"b\\y.bin", u"b\\y.bin"},
      {u"b\\Long target name 1.bin", u"b\\Long target name 1.bin"}}},
    {"FolderOverAnEmptyFolder",
     u"a\\sub",
     u"b\\empty",
     {{u"a\\x.bin", u"a\\x.bin"},
      {u"a\\sub\\in.txt", u"b\\empty\\in.txt"},
      {u"b\\x.bin", u"b\\x.bin"},
      {u"b\\y.bin", u"b\\y.bin"},
      {u"b\\Long target name 1.bin", u"b\\Long target name 1.bin"}}},
    {"FolderToANewNameInAnotherFolder",
     u"a\\sub",
     u"b\\moved sub",
     {{u"a\\x.bin", u"a\\x.bin"},
      {u"a\\sub\\in.txt", u"b\\moved sub\\in.txt"},
      {u"b\\x.bin", u"b\\x.bin"},
      {u"b\\y.bin", u"b\\y.bin"},
      {u"b\\Long target name 1.bin", u"b\\Long target name 1.bin"}}},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class RenameOverFailingWrites : public ::testing::TestWithParam<Case> {};

// The files of `expected` (path: content) hold what they should, and the volume lists
// them, their folders and `folders` alone.
void ExpectFiles(FatVolume& volume, const std::map<std::u16string, std::vector<uint8_t>>& expected,
                 const std::vector<std::string>& folders) {
  std::vector<std::string> paths = folders;
  for (const auto& [path, content] : expected) {
    std::vector<uint8_t> read;
    EXPECT_TRUE(ReadFileThroughVolume(volume, path, &read)) << Utf8(path);
    EXPECT_EQ(read, content) << Utf8(path);
    std::string listed = "::/" + Utf8(path);
    std::replace(listed.begin(), listed.end(), '\\', '/');
    paths.push_back(listed);
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(ListTree(volume), paths);
}

TEST_P(RenameOverFailingWrites, FailsWholeOrStandsWhole) {
  const Case& c = GetParam();
  TempDir dir;
  std::vector<uint8_t> base;
  uint32_t freeBefore = 0;
  {
    MountedImage m;
    ASSERT_TRUE(m.Mount(MkfsImage(dir, 8u << 20, {"-F", "16", "-s", "1"})));
    for (const char16_t* folder : {u"a", u"a\\sub", u"b", u"b\\empty"})
      ASSERT_TRUE(MakeFolder(m.Volume(), folder));
    for (const auto& [path, content] : StartingFiles())
      ASSERT_TRUE(WriteFileThroughVolume(m.Volume(), path, content));
    freeBefore = m.Volume().FreeCount();
    m.Unmount();
    base = m.Image();
  }
  std::map<std::u16string, std::vector<uint8_t>> moved;
  for (const auto& [from, to] : c.after) moved[to] = StartingFiles().at(from);
  const bool folderMoves = c.from == u"a\\sub";
  std::vector<std::string> foldersAfter = {"::/a/", "::/b/"};
  if (!folderMoves) foldersAfter.push_back("::/a/sub/");
  if (c.to != u"b\\empty") foldersAfter.push_back("::/b/empty/");
  if (folderMoves) {
    std::string to = "::/" + Utf8(c.to) + "/";
    std::replace(to.begin(), to.end(), '\\', '/');
    foldersAfter.push_back(to);
  }

  const std::string image = dir.File("after.img");
  bool succeeded = false;
  for (uint64_t n = 1; n <= 40 && !succeeded; ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + " fails");
    MemorySectorSource inner(base);
    FaultInjectingSource faulty(inner);
    bool ok = false;
    bool standsUntidy = false;
    {
      auto volume = MountFatVolume(&faulty);
      ASSERT_TRUE(volume);
      faulty.FailWrite(n);
      ok = RenameOver(*volume, c.from, c.to);
      const bool hit = faulty.FailedCalls() != 0;
      faulty.Heal();
      if (hit) {
        EXPECT_EQ(volume->LastError(), kFatIoError);
        // A write that fails once the moved entry has left its old place cannot take
        // the rename back: it stands, and what the failed write would have tidied
        // (a long-name part of the old place, the replaced entry's clusters) is left
        // for fsck.fat, as after a failed removal. The free-space counters are written
        // again at the volume's closing.
        standsUntidy = ok && faulty.LastFailedSector() != volume->Geometry().fsInfoSector;
      } else {
        EXPECT_TRUE(ok);
        succeeded = true;
      }
    }
    ASSERT_TRUE(WriteWholeFile(image, inner.Image()));
    std::string report;
    if (!standsUntidy) {
      EXPECT_TRUE(FsckClean(image, &report)) << report;
    }
    auto volume = MountFatVolume(&inner);
    ASSERT_TRUE(volume);
    EXPECT_EQ(MdirTree(image), ListTree(*volume));
    if (ok) {
      ExpectFiles(*volume, moved, foldersAfter);
      if (!standsUntidy) {
        EXPECT_EQ(volume->FreeCount(),
                  freeBefore + (c.to == u"b\\y.bin" ? 5 : 0) + (c.to == u"b\\empty" ? 1 : 0))
            << "the replaced entry's clusters are free";
      }
    } else {
      ExpectFiles(*volume, StartingFiles(), {"::/a/", "::/a/sub/", "::/b/", "::/b/empty/"});
    }
  }
  EXPECT_TRUE(succeeded);
}

INSTANTIATE_TEST_SUITE_P(Cases, RenameOverFailingWrites, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RenameOver, RefusesAFolderIntoItsOwnTreeAndAnEntryOfTheOtherKind) {
  TempDir dir;
  MountedImage m;
  ASSERT_TRUE(m.Mount(MkfsImage(dir, 2u << 20, {"-F", "12", "-s", "1"})));
  FatVolume& v = m.Volume();
  ASSERT_TRUE(MakeFolder(v, u"top"));
  ASSERT_TRUE(MakeFolder(v, u"top\\inner"));
  ASSERT_TRUE(WriteFileThroughVolume(v, u"file.txt", PatternBytes(10, 1)));
  EXPECT_FALSE(RenameOver(v, u"top", u"top\\inner\\top"));
  EXPECT_EQ(v.LastError(), kFatInvalidName);
  // What may not be replaced, each with its own cause.
  EXPECT_FALSE(RenameOver(v, u"top", u"file.txt"));
  EXPECT_EQ(v.LastError(), kFatTargetIsFile);
  EXPECT_FALSE(RenameOver(v, u"file.txt", u"top"));
  EXPECT_EQ(v.LastError(), kFatTargetIsFolder);
  ASSERT_TRUE(MakeFolder(v, u"other"));
  EXPECT_FALSE(RenameOver(v, u"other", u"top"));
  EXPECT_EQ(v.LastError(), kFatFolderNotEmpty);
  ASSERT_TRUE(WriteFileThroughVolume(v, u"second.txt", PatternBytes(10, 3)));
  EXPECT_FALSE(RenameOver(v, u"second.txt", u"file.txt", false));
  EXPECT_EQ(v.LastError(), kFatNameExists);
  EXPECT_TRUE(RenameOver(v, u"other", u"top\\inner", true));
  EXPECT_TRUE(LookupPath(v, u"other").IsEmpty());
  EXPECT_FALSE(RenameOver(v, u"missing", u"other"));
  EXPECT_EQ(v.LastError(), kFatNotFound);
  EXPECT_FALSE(RenameOver(v, u"file.txt", u"nowhere\\file.txt"));
  EXPECT_EQ(v.LastError(), kFatNotFound);
  EXPECT_FALSE(RenameOver(v, u"file.txt", u"nul.txt"));
  EXPECT_EQ(v.LastError(), kFatInvalidName);
  // The entry itself: by its short name nothing changes, in another case its name does.
  ASSERT_TRUE(WriteFileThroughVolume(v, u"Long file name.txt", PatternBytes(10, 2)));
  EXPECT_TRUE(RenameOver(v, u"Long file name.txt", u"LONGFI~1.TXT"));
  EXPECT_EQ(DisplayName(LookupPath(v, u"LONGFI~1.TXT")), u"Long file name.txt");
  EXPECT_TRUE(RenameOver(v, u"long file name.txt", u"LONG FILE NAME.TXT"));
  EXPECT_EQ(DisplayName(LookupPath(v, u"long file name.txt")), u"LONG FILE NAME.TXT");
  EXPECT_EQ(ListTree(v), (std::vector<std::string>{"::/LONG FILE NAME.TXT", "::/file.txt",
                                                   "::/second.txt", "::/top/", "::/top/inner/"}));
  const std::string image = dir.File("after.img");
  ASSERT_TRUE(m.Save(image));
  std::string report;
  EXPECT_TRUE(FsckClean(image, &report)) << report;
}

// A replaced file that is open lives on with its handle where the volume keeps deleted
// open files; its clusters go at its last close.
TEST(RenameOver, AReplacedOpenFileLivesOnUntilItsLastClose) {
  TempDir dir;
  MountedImage m;
  ASSERT_TRUE(m.Mount(MkfsImage(dir, 2u << 20, {"-F", "12", "-s", "1"})));
  FatVolume& v = m.Volume();
  OpenFileTable::Of(v).KeepDeletedOpenFiles(true);
  ASSERT_TRUE(WriteFileThroughVolume(v, u"new.bin", PatternBytes(1000, 1)));
  ASSERT_TRUE(WriteFileThroughVolume(v, u"old.bin", PatternBytes(3000, 2)));
  const uint32_t freeBefore = v.FreeCount();
  std::unique_ptr<CFile> old = OpenFileStream(v, u"old.bin", 0);
  ASSERT_TRUE(old);
  ASSERT_TRUE(RenameOver(v, u"new.bin", u"old.bin"));
  std::vector<uint8_t> read(3000);
  old->SetPosition(0);
  EXPECT_EQ(old->Read(read.data(), 3000), 3000u);
  EXPECT_EQ(read, PatternBytes(3000, 2));
  EXPECT_TRUE(ReadFileThroughVolume(v, u"old.bin", &read));
  EXPECT_EQ(read, PatternBytes(1000, 1));
  EXPECT_EQ(v.FreeCount(), freeBefore);
  old.reset();
  EXPECT_EQ(v.FreeCount(), freeBefore + 6);
  const std::string image = dir.File("after.img");
  ASSERT_TRUE(m.Save(image));
  std::string report;
  EXPECT_TRUE(FsckClean(image, &report)) << report;
}

}  // namespace
