// Looking names up: every entry is found whatever the order of the lookups (they start
// behind the entry last found and wrap around), by any of its names and in any case, and
// a folder of thousands of entries is read from memory once it has been read.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "raw_engine/fat/fat_names.h"
#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/testing/mounted_image.h"
#include "raw_engine/fat/testing/tree_listing.h"
#include "raw_engine/fat/volume_ops.h"

using namespace VespRawDetail;
using namespace vesp::fat_testing;

namespace {

constexpr int kEntries = 240;

// Short names, long names, and short names in lower case (shown through the case flags).
std::u16string NameOf(int i) {
  char text[48];
  if (i % 3 == 0) {
    std::snprintf(text, sizeof text, "F%05d.TXT", i);
  } else if (i % 3 == 1) {
    std::snprintf(text, sizeof text, "Langer Name %d über Öl.txt", i);
  } else {
    std::snprintf(text, sizeof text, "k%05d.dat", i);
  }
  return Utf16(text);
}

std::u16string UpperAscii(std::u16string name) {
  for (char16_t& c : name) c = c >= u'a' && c <= u'z' ? char16_t(c - 0x20) : c;
  return name;
}

std::vector<int> Order(const std::string& kind) {
  std::vector<int> order;
  if (kind == "forward") {
    for (int i = 0; i < kEntries; ++i) order.push_back(i);
  } else if (kind == "backward") {
    for (int i = kEntries; i-- > 0;) order.push_back(i);
  } else {  // every seventh, round and round
    for (int i = 0; i < kEntries; ++i) order.push_back(i * 7 % kEntries);
  }
  return order;
}

struct Place {
  const char* name;
  std::vector<std::string> format;
  uint64_t bytes;
  std::u16string folder;  // empty: the root (the fixed region on FAT16)
};

class Lookups : public ::testing::TestWithParam<Place> {};

}  // namespace

TEST_P(Lookups, FindEveryEntryInAnyOrder) {
  const Place& place = GetParam();
  TempDir dir;
  MountedImage m;
  ASSERT_TRUE(m.Mount(MkfsImage(dir, place.bytes, place.format)));
  FatVolume& v = m.Volume();
  const std::u16string prefix = place.folder.empty() ? u"" : place.folder + u"\\";
  if (!place.folder.empty()) {
    ASSERT_TRUE(MakeFolder(v, place.folder));
  }
  std::vector<std::u16string> shortNames;
  for (int i = 0; i < kEntries; ++i) {
    ASSERT_TRUE(OpenFileStream(v, prefix + NameOf(i), 6)) << i;
    shortNames.push_back(ShortNameDisplay(LookupPath(v, prefix + NameOf(i)).bytes));
  }
  for (const std::string kind : {"forward", "backward", "stride"}) {
    SCOPED_TRACE(kind);
    for (const int i : Order(kind)) {
      for (const std::u16string& name : {NameOf(i), UpperAscii(NameOf(i)), shortNames[i]}) {
        const DirEntry entry = LookupPath(v, prefix + name);
        ASSERT_FALSE(entry.IsEmpty()) << i;
        EXPECT_EQ(DisplayName(entry),
                  NameOf(i).size() <= 12 && i % 3 == 0 ? UpperAscii(NameOf(i)) : NameOf(i));
      }
    }
  }
  // Gone entries are not found, wherever the last lookup left off; the others still are.
  for (int i = 0; i < kEntries; i += 3) ASSERT_TRUE(DeleteEntry(v, prefix + NameOf(i + 1)));
  for (const int i : Order("stride")) {
    const DirEntry entry = LookupPath(v, prefix + NameOf(i));
    EXPECT_EQ(entry.IsEmpty(), i % 3 == 1) << i;
    if (entry.IsEmpty()) {
      EXPECT_EQ(v.LastError(), kFatNotFound);
    }
  }
  EXPECT_TRUE(LookupPath(v, prefix + u"nicht da.txt").IsEmpty());
  EXPECT_EQ(v.LastError(), kFatNotFound);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, Lookups,
    ::testing::Values(
        Place{"Fat16Root", {"-F", "16", "-s", "1", "-r", "1024"}, 8u << 20, u""},
        Place{"Fat32Folder", {"-F", "32", "-s", "1"}, 40u << 20, u"Ordner mit vielen Dateien"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each entry's file owns a cluster, so the folder's clusters lie spread among them (and
// among the FAT's sectors, as the cache sees them): once the folder was read whole, reading
// it again (a lookup of a missing name, a creation) reads nothing from the medium.
TEST(LargeFolders, StayInMemoryOnceRead) {
  TempDir dir;
  MountedImage m;
  ASSERT_TRUE(m.Mount(MkfsImage(dir, 40u << 20, {"-F", "32", "-s", "1"})));
  FatVolume& v = m.Volume();
  ASSERT_TRUE(MakeFolder(v, u"Viele"));
  const uint8_t byte = 0x42;
  constexpr int kFiles = 3000;  // 9000 slots: 288 KiB of folder
  for (int i = 0; i < kFiles; ++i) {
    auto file = OpenFileStream(v, u"Viele\\" + NameOf(3 * i + 1), 6);
    ASSERT_TRUE(file && file->Write(&byte, 1)) << i;
  }
  EXPECT_TRUE(LookupPath(v, u"Viele\\nicht da.txt").IsEmpty());
  const uint64_t reads = m.Source().reads;
  EXPECT_TRUE(LookupPath(v, u"Viele\\nicht da.txt").IsEmpty());
  ASSERT_TRUE(OpenFileStream(v, u"Viele\\noch eine Datei.txt", 6));
  EXPECT_EQ(m.Source().reads, reads);
  m.Unmount();
  ASSERT_TRUE(m.Save(dir.File("after.img"), false));
  std::string report;
  EXPECT_TRUE(FsckClean(dir.File("after.img"), &report)) << report;
}

// A long name is found in any case the volume folds (a-z, U+00E0 to U+00FE but U+00F7,
// and U+00FF to U+0178), and only then: characters that merely look alike or differ in
// the same bit as a case pair are other names. The names are too long to be short names,
// so that only their long names can be found; another entry is looked up in between, so
// that each lookup reads the folder rather than the entry last found.
TEST(LongNameCase, FoldsExactlyTheVolumesCasePairs) {
  const struct {
    const char16_t* made;
    const char16_t* asked;
    bool same;
  } cases[] = {
      {u"über öl und wasser.txt", u"ÜBER ÖL UND WASSER.TXT", true},
      {u"Þorn äge und mehr.txt", u"þORN ÄGE UND MEHR.txt", true},
      {u"ÿ-ein langer name.txt", u"Ÿ-EIN LANGER NAME.TXT", true},
      {u"Ÿ-Ein langer Name.txt", u"ÿ-ein langer name.txt", true},
      {u"Ein längerer Name über dreizehn Zeichen hinaus.txt",
       u"EIN LÄNGERER NAME ÜBER DREIZEHN ZEICHEN HINAUS.TXT", true},
      {u"a×b ist ein Zeichen.txt", u"a÷b ist ein Zeichen.txt", false},  // no case pair
      {u"a÷b ist ein Zeichen.txt", u"a×b ist ein Zeichen.txt", false},
      {u"a@b unterscheidet sich.txt", u"a`b unterscheidet sich.txt", false},  // only bit 5
      {u"a`b unterscheidet sich.txt", u"a@b unterscheidet sich.txt", false},
      {u"a[b] unterscheidet sich.txt", u"a{b} unterscheidet sich.txt", false},
      {u"a{b} unterscheidet sich.txt", u"a[b] unterscheidet sich.txt", false},
      {u"ÿ-ein langer name.txt", u"ß-ein langer name.txt", false},
      {u"Ein längerer Name über dreizehn Zeichen hinaus.txt",
       u"Ein längerer Name über dreizehn Zeichen hinaus.txu", false},
      {u"Ein längerer Name über dreizehn Zeichen hinaus.txt",
       u"Ein längerer Name über dreizehn Zeichen hinaus.tx", false},
  };
  TempDir dir;
  MountedImage m;
  ASSERT_TRUE(m.Mount(MkfsImage(dir, 40u << 20, {"-F", "32", "-s", "1"})));
  FatVolume& v = m.Volume();
  ASSERT_TRUE(MakeFolder(v, u"Fall"));
  ASSERT_TRUE(OpenFileStream(v, u"Fall\\anderer.txt", 6));
  for (const auto& c : cases) {
    const std::u16string made = u"Fall\\" + std::u16string(c.made);
    const std::u16string asked = u"Fall\\" + std::u16string(c.asked);
    ASSERT_TRUE(OpenFileStream(v, made, 6)) << Utf8(made);
    ASSERT_FALSE(LookupPath(v, u"Fall\\anderer.txt").IsEmpty());
    const DirEntry found = LookupPath(v, asked);
    EXPECT_EQ(!found.IsEmpty() && DisplayName(found) == c.made, c.same)
        << Utf8(c.made) << " asked as " << Utf8(c.asked);
    // A creation under the asked name reads the whole folder for it: the same name opens
    // the entry (which keeps its own spelling), another makes a second one.
    ASSERT_TRUE(OpenFileStream(v, asked, 6)) << Utf8(asked);
    ASSERT_FALSE(LookupPath(v, u"Fall\\anderer.txt").IsEmpty());
    EXPECT_EQ(DisplayName(LookupPath(v, asked)), c.same ? c.made : c.asked) << Utf8(c.asked);
    ASSERT_TRUE(DeleteEntry(v, made));
    if (!c.same) {
      ASSERT_TRUE(DeleteEntry(v, asked));
    }
  }
}
