// Deleting entries whose long-name slots are broken (out of sequence, another checksum):
// every slot goes with the entry, and what fsck.fat could repair before the delete it can
// still repair after it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "raw_engine/fat/dir_entry.h"
#include "raw_engine/fat/fat_names.h"
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/testing/mounted_image.h"
#include "raw_engine/fat/testing/tree_listing.h"
#include "raw_engine/fat/volume_ops.h"

using namespace VespRawDetail;
using namespace vesp::fat_testing;

namespace {

// Byte offsets, within a long-name slot, of its sequence byte and of its short-name checksum.
constexpr size_t kOrder = 0;
constexpr size_t kChecksum = 13;

// Each format is the mkfs arguments plus an image size: 2 MiB for FAT12, 8 MiB for FAT16 and 40
// MiB for FAT32.
struct Format {
  const char* name;
  std::vector<std::string> args;
  uint64_t bytes;
};

// Lets gtest print a parameter by its name in failure messages.
void PrintTo(const Format& format, std::ostream* out) { *out << format.name; }

const Format kFormats[] = {
    {"FAT12", {"-F", "12"}, 2u << 20},
    {"FAT16", {"-F", "16", "-s", "1"}, 8u << 20},
    {"FAT32", {"-F", "32", "-s", "1"}, 40u << 20},
};

// How the slots of "a rather long file name.txt" (three parts, stored last part first)
// are broken; `slots` are their offsets in the image.
struct Breakage {
  const char* name;
  void (*apply)(std::vector<uint8_t>& image, const std::vector<uint64_t>& slots);
};

void PrintTo(const Breakage& breakage, std::ostream* out) { *out << breakage.name; }

// OutOfSequence swaps the sequence bytes of slots 1 and 2. WrongChecksum flips bits of slot 1's
// checksum; a nonzero XOR always changes it. TwoLastParts sets the last-part flag on slot 1 as
// well. NumberedPastTheLimit gives slot 0 the number 63 with the last-part flag.
const Breakage kBreakages[] = {
    {"OutOfSequence",
     [](std::vector<uint8_t>& image, const std::vector<uint64_t>& slots) {
       std::swap(image[slots[1] + kOrder], image[slots[2] + kOrder]);
     }},
    {"WrongChecksum",
     [](std::vector<uint8_t>& image, const std::vector<uint64_t>& slots) {
       image[slots[1] + kChecksum] ^= 0x5A;
     }},
    {"TwoLastParts", [](std::vector<uint8_t>& image,
                        const std::vector<uint64_t>& slots) { image[slots[1] + kOrder] |= 0x40; }},
    {"NumberedPastTheLimit",
     [](std::vector<uint8_t>& image, const std::vector<uint64_t>& slots) {
       image[slots[0] + kOrder] = 0x40 | 0x3F;
     }},
};

// 27 characters at 13 per slot need exactly the three slots the tests assert.
const std::u16string kLongName = u"a rather long file name.txt";

// fsck.fat reports broken long names without failing its check ("Not auto-correcting
// this"): what it says about them is the oracle.
bool SpeaksOfLongNames(const std::string& fsckOutput) {
  return fsckOutput.find("long filename") != std::string::npos ||
         fsckOutput.find("LFN") != std::string::npos;
}

std::string FsckReport(const std::string& path) { return RunTool({"fsck.fat", "-n", path}).output; }

// Exit codes 0 and 1 both count as a finished repair, and the repaired image must then check
// clean.
bool FsckRepairs(const std::string& path, std::string* report) {
  const ToolResult repair = RunTool({"fsck.fat", "-a", path});
  if (repair.exitCode != 0 && repair.exitCode != 1) {
    *report = repair.output;
    return false;
  }
  return FsckClean(path, report);
}

class BrokenLongNames : public ::testing::TestWithParam<std::tuple<Format, Breakage>> {};

// Builds an image with mtools, finds the slot offsets of two copies of the long name, breaks both,
// and shows that fsck.fat sees the damage and can mend it. The test then deletes both entries
// through the engine by their short names. Every slot must end up marked deleted, with nothing
// left for fsck.fat to mention.
TEST_P(BrokenLongNames, DeletingTheEntryFreesEverySlotItHad) {
  const auto& [format, breakage] = GetParam();
  TempDir dir;
  const std::string path = dir.File("broken.img");
  ASSERT_TRUE(MakeFatImage(path, format.bytes, format.args));
  const std::string local = dir.File("local.txt");
  ASSERT_TRUE(WriteWholeFile(local, PatternBytes(700, 1)));
  ASSERT_TRUE(Mmd(path, "/dir"));
  ASSERT_TRUE(McopyIn(path, local, "/" + Utf8(kLongName)));
  ASSERT_TRUE(McopyIn(path, local, "/dir/" + Utf8(kLongName)));
  ASSERT_TRUE(McopyIn(path, local, "/keep.txt"));

  // Where the slots of both copies lie, and their short names.
  std::vector<uint64_t> rootSlots, innerSlots;
  std::u16string rootShort, innerShort;
  {
    MountedImage m;
    ASSERT_TRUE(m.Mount(ReadWholeFile(path)));
    // An empty folder prefix stands for the root; "dir\\" stands for the subfolder.
    for (const std::u16string& folder : {std::u16string(), std::u16string(u"dir\\")}) {
      const DirEntry entry = LookupPath(m.Volume(), folder + kLongName);
      ASSERT_FALSE(entry.IsEmpty());
      ASSERT_EQ(entry.longNameSlots.size(), 3u);
      std::vector<uint64_t>& slots = folder.empty() ? rootSlots : innerSlots;
      for (const EntryLocator& at : entry.longNameSlots) slots.push_back(at.byteOffset);
      (folder.empty() ? rootShort : innerShort) = folder + Utf16(ShortNameText(entry.bytes));
    }
  }
  // The image is read again once the mount scope has closed, so the breakages apply to the file's
  // bytes.
  std::vector<uint8_t> image = ReadWholeFile(path);
  breakage.apply(image, rootSlots);
  breakage.apply(image, innerSlots);
  ASSERT_TRUE(WriteWholeFile(path, image));

  // What fsck.fat makes of the broken image: it can repair it.
  std::string report = FsckReport(path);
  EXPECT_TRUE(SpeaksOfLongNames(report)) << "the breakage is one fsck.fat sees: " << report;
  // The repair runs on a copy, so the broken image itself stays as it is for the delete below.
  const std::string before = dir.File("before.img");
  ASSERT_TRUE(WriteWholeFile(before, image));
  ASSERT_TRUE(FsckRepairs(before, &report)) << report;

  MountedImage m;
  ASSERT_TRUE(m.Mount(image));
  ASSERT_TRUE(DeleteEntry(m.Volume(), rootShort)) << Utf8(rootShort);
  ASSERT_TRUE(DeleteEntry(m.Volume(), innerShort)) << Utf8(innerShort);
  // The image is inspected only after Unmount.
  m.Unmount();
  for (const uint64_t at : rootSlots) EXPECT_EQ(m.Image()[at], kEntryDeleted) << at;
  for (const uint64_t at : innerSlots) EXPECT_EQ(m.Image()[at], kEntryDeleted) << at;
  const std::string after = dir.File("after.img");
  ASSERT_TRUE(WriteWholeFile(after, m.Image()));
  EXPECT_TRUE(FsckClean(after, &report)) << report;
  EXPECT_FALSE(SpeaksOfLongNames(report)) << "no slot is left behind: " << report;
  EXPECT_TRUE(FsckRepairs(after, &report)) << report;
  // Only the now-empty folder and keep.txt remain.
  EXPECT_EQ(MdirTree(after), std::vector<std::string>({"::/dir/", "::/keep.txt"}));
}

// Here the broken entry sits two folders down, and the whole tree under "dir" is removed in one
// call.
TEST_P(BrokenLongNames, RemovingTheFolderThatHoldsThemLeavesFsckNothingItCannotMend) {
  const auto& [format, breakage] = GetParam();
  TempDir dir;
  const std::string path = dir.File("broken.img");
  ASSERT_TRUE(MakeFatImage(path, format.bytes, format.args));
  const std::string local = dir.File("local.txt");
  ASSERT_TRUE(WriteWholeFile(local, PatternBytes(700, 1)));
  ASSERT_TRUE(Mmd(path, "/dir"));
  ASSERT_TRUE(Mmd(path, "/dir/a folder with a long name"));
  ASSERT_TRUE(McopyIn(path, local, "/dir/a folder with a long name/" + Utf8(kLongName)));
  ASSERT_TRUE(McopyIn(path, local, "/keep.txt"));
  std::vector<uint64_t> slots;
  {
    MountedImage m;
    ASSERT_TRUE(m.Mount(ReadWholeFile(path)));
    const DirEntry entry = LookupPath(m.Volume(), u"dir\\a folder with a long name\\" + kLongName);
    ASSERT_EQ(entry.longNameSlots.size(), 3u);
    for (const EntryLocator& at : entry.longNameSlots) slots.push_back(at.byteOffset);
  }
  std::vector<uint8_t> image = ReadWholeFile(path);
  breakage.apply(image, slots);
  ASSERT_TRUE(WriteWholeFile(path, image));
  // Unlike the first test, this makes fsck.fat's sight of the damage a precondition rather than a
  // check.
  ASSERT_TRUE(SpeaksOfLongNames(FsckReport(path)));
  MountedImage m;
  ASSERT_TRUE(m.Mount(image));
  EXPECT_TRUE(RemoveFolderTree(m.Volume(), u"dir"));
  m.Unmount();
  const std::string after = dir.File("after.img");
  ASSERT_TRUE(WriteWholeFile(after, m.Image()));
  std::string report;
  EXPECT_TRUE(FsckClean(after, &report)) << report;
  EXPECT_FALSE(SpeaksOfLongNames(report)) << report;
  EXPECT_TRUE(FsckRepairs(after, &report)) << report;
  EXPECT_EQ(MdirTree(after), std::vector<std::string>({"::/keep.txt"}));
}

// Three formats times four breakages give twelve cases, named like FAT16_WrongChecksum.
INSTANTIATE_TEST_SUITE_P(Cases, BrokenLongNames,
                         ::testing::Combine(::testing::ValuesIn(kFormats),
                                            ::testing::ValuesIn(kBreakages)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
