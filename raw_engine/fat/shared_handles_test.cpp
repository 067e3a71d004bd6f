// Several handles open on one file share its size and chain: whatever one of them writes,
// cuts or appends is seen by the others at once, and the volume stays whole (fsck.fat and
// mtools after every case).
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "raw_engine/fat/fat_file.h"
#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/testing/mounted_image.h"
#include "raw_engine/fat/testing/tree_listing.h"
#include "raw_engine/fat/volume_ops.h"

using namespace VespRawDetail;
using namespace vesp::fat_testing;

namespace {

using Bytes = std::vector<uint8_t>;

// One file system type to run every case on: its name for the test's name, the arguments passed to
// MkfsImage, and the image size in bytes.
struct Format {
  const char* name;
  std::vector<std::string> args;
  uint64_t bytes;
};

const Format kFormats[] = {
    {"FAT12", {"-F", "12"}, 4u << 20},
    {"FAT16", {"-F", "16"}, 16u << 20},
    {"FAT32", {"-F", "32", "-s", "1"}, 40u << 20},
};

// Size is cast to 32 bits, so a buffer of 4 GiB or more would be cut short; the result is whatever
// Write returns.
bool WriteAll(CFile& file, const Bytes& bytes) {
  return file.Write(bytes.data(), uint32_t(bytes.size()));
}

// Allocates `count` bytes and shrinks to the number Read reports. At the file's end this gives an
// empty vector; with 5 bytes left and `count` 10 it gives 5.
Bytes ReadSome(CFile& file, uint32_t count) {
  Bytes out(count);
  out.resize(file.Read(out.data(), count));
  return out;
}

// `a` is taken by value, so the caller's vector stays as it was.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One case: the steps on a volume holding "shared.bin" (three clusters and a bit, as in
// `original`), and what the file must hold afterwards (none: it is gone) under which name.
struct Case {
  const char* name;
  // Runs the case's steps and returns the expected content, or nullopt when no such file should be
  // listed. Writes `finalName` only when the file ends under another name.
  std::function<std::optional<Bytes>(FatVolume& v, const Bytes& original, std::string* finalName)>
      run;
};

// A failed open is recorded as a test failure, but null is still returned so the case can stop
// early.
std::unique_ptr<CFile> Open(FatVolume& v, const char16_t* path, uint32_t flags = 1) {
  auto file = OpenFileStream(v, path, flags);
  EXPECT_TRUE(file) << Utf8(path);
  return file;
}

const Case kCases[] = {
    {"ReadReadSeesWritesAtOnce",
     [](FatVolume& v, const Bytes& original, std::string*) -> std::optional<Bytes> {
       auto a = Open(v, u"shared.bin");
       auto b = Open(v, u"shared.bin");
       if (!a || !b) return std::nullopt;
       Bytes expected = original;
       // This read leaves b at position 10, which is why the check below puts the first 10
       // original bytes in front of what b reads next.
       EXPECT_EQ(ReadSome(*b, 10),
                 Bytes(original.begin(), original.begin() + 10));  // b holds cluster 0
       a->SetPosition(100);
       const Bytes patch = PatternBytes(50, 77);
       EXPECT_TRUE(WriteAll(*a, patch));
       std::copy(patch.begin(), patch.end(), expected.begin() + 100);
       // b reads on without a seek and must see a's bytes, then a's appended tail.
       SeekFile(*a, 0, 1);
       const Bytes tail = PatternBytes(v.ClusterSize() + 7, 78);
       EXPECT_TRUE(WriteAll(*a, tail));
       expected = Concat(expected, tail);
       // b's size already counts the tail that a appended, without any call on b.
       EXPECT_EQ(b->GetSize(), expected.size());
       // Looked up by its path, the file shows what its handles see.
       EXPECT_EQ(FileSizeOf(v, u"shared.bin"), expected.size());
       // The patch at 100..149 lies past b's position, so b must read a's bytes there. The count
       // asks for more than is left, and ReadSome trims it.
       EXPECT_EQ(Concat(Bytes(original.begin(), original.begin() + 10),
                        ReadSome(*b, uint32_t(expected.size()))),
                 expected);
       return expected;
     }},
    {"ReadThenTruncatingReopenThenWrite",
     [](FatVolume& v, const Bytes&, std::string*) -> std::optional<Bytes> {
       auto a = Open(v, u"shared.bin");
       if (!a) return std::nullopt;
       // a now stands at position 1000.
       EXPECT_EQ(ReadSome(*a, 1000).size(), 1000u);
       Open(v, u"shared.bin", 6).reset();  // reopened with truncation and closed
       // The cut shows through a at once, but a's position stays at 1000.
       EXPECT_EQ(a->GetSize(), 0u);
       const Bytes data = PatternBytes(12 * 1024, 5);
       EXPECT_TRUE(WriteAll(*a, data));
       // The bytes between the cut and a's position read as zeros.
       return Concat(Bytes(1000, 0), data);
     }},
    {"TwoAppendingHandles",
     [](FatVolume& v, const Bytes& original, std::string*) -> std::optional<Bytes> {
       auto a = Open(v, u"shared.bin");
       auto b = Open(v, u"shared.bin");
       if (!a || !b) return std::nullopt;
       // x and y are each more than one cluster, so both appends must link new clusters onto the
       // shared chain.
       const Bytes x = PatternBytes(v.ClusterSize() + 100, 6);
       const Bytes y = PatternBytes(v.ClusterSize() + 50, 7);
       SeekFile(*a, 0, 1);
       EXPECT_TRUE(WriteAll(*a, x));
       SeekFile(*b, 0, 1);
       // b's end is where a's append stopped: original size plus x's size.
       EXPECT_EQ(b->Position(), original.size() + x.size());
       EXPECT_TRUE(WriteAll(*b, y));
       b.reset();
       // a is still at the end of x, so these 10 bytes overwrite the first 10 bytes of y rather
       // than appending.
       EXPECT_TRUE(WriteAll(*a, PatternBytes(10, 8)));  // a's own end is b's start
       Bytes expected = Concat(Concat(original, x), y);
       const Bytes z = PatternBytes(10, 8);
       std::copy(z.begin(), z.end(), expected.begin() + long(original.size() + x.size()));
       return expected;
     }},
    {"WriteWhileDeleted",
     [](FatVolume& v, const Bytes&, std::string*) -> std::optional<Bytes> {
       auto a = Open(v, u"shared.bin");
       auto b = Open(v, u"shared.bin");
       if (!a || !b) return std::nullopt;
       EXPECT_TRUE(DeleteEntry(v, u"shared.bin"));
       // After the entry is deleted, the handles can neither write nor read.
       EXPECT_FALSE(WriteAll(*a, PatternBytes(5000, 9)));
       EXPECT_EQ(v.LastError(), kFatNotFound);
       EXPECT_EQ(ReadSome(*b, 10).size(), 0u);
       // A new file of the same name is no handle's business.
       auto fresh = Open(v, u"shared.bin", 6);
       EXPECT_TRUE(fresh && fresh->GetSize() == 0);
       // The new file made by `fresh` is empty, so an empty expectation is returned rather than
       // nullopt.
       return Bytes{};
     }},
    {"RenameWhileOpen",
     [](FatVolume& v, const Bytes& original, std::string* finalName) -> std::optional<Bytes> {
       auto a = Open(v, u"shared.bin");
       auto b = Open(v, u"shared.bin");
       if (!a || !b) return std::nullopt;
       EXPECT_TRUE(RenameEntry(v, u"shared.bin", u"Renamed While Open.bin"));
       SeekFile(*a, 0, 1);
       const Bytes x = PatternBytes(3 * v.ClusterSize(), 10);
       EXPECT_TRUE(WriteAll(*a, x));
       a.reset();
       // The handle opened by the new name must see a's append, made after the rename, in its
       // size.
       auto c = Open(v, u"Renamed While Open.bin");  // the same core as b
       EXPECT_TRUE(c && c->GetSize() == original.size() + x.size());
       *finalName = "Renamed While Open.bin";
       return Concat(original, x);
     }},
    {"ThreeHandlesCutWriteRead",
     [](FatVolume& v, const Bytes& original, std::string*) -> std::optional<Bytes> {
       auto a = Open(v, u"shared.bin");
       auto b = Open(v, u"shared.bin");
       auto c = Open(v, u"shared.bin");
       if (!a || !b || !c) return std::nullopt;
       // For example, with 512-byte clusters the cut is at 768, leaving the file in two clusters,
       // the second half filled.
       const uint32_t cut = v.ClusterSize() + v.ClusterSize() / 2;
       c->SetPosition(cut);
       EXPECT_TRUE(c->Truncate());
       // a was never moved, so it writes at 0, inside what the cut kept.
       EXPECT_TRUE(WriteAll(*a, {'a', 'b', 'c'}));
       Bytes expected(original.begin(), original.begin() + cut);
       expected[0] = 'a', expected[1] = 'b', expected[2] = 'c';
       // The 1 MiB request is far past the end, so b gets exactly the `cut` bytes that remain.
       EXPECT_EQ(ReadSome(*b, 1u << 20), expected);
       b.reset();
       a.reset();
       return expected;
     }},
};

class SharedHandles : public ::testing::TestWithParam<std::tuple<Format, Case>> {};

}  // namespace

TEST_P(SharedHandles, KeepTheFileWhole) {
  const auto& [format, testCase] = GetParam();
  TempDir dir;
  MountedImage m;
  ASSERT_TRUE(m.Mount(MkfsImage(dir, format.bytes, format.args)));
  FatVolume& v = m.Volume();
  // Three clusters and 300 bytes, so the chain takes four clusters and the last is only partly
  // used.
  const Bytes original = PatternBytes(3 * v.ClusterSize() + 300, 1);
  ASSERT_TRUE(WriteFileThroughVolume(v, u"shared.bin", original));
  // This file is checked byte for byte at the end, so a case that damages chains beyond its own
  // file still fails.
  ASSERT_TRUE(WriteFileThroughVolume(v, u"neighbour.bin", PatternBytes(5000, 2)));

  std::string finalName = "shared.bin";
  const std::optional<Bytes> expected = testCase.run(v, original, &finalName);

  const std::string image = dir.File("after.img");
  // The volume is saved to an image file so that fsck.fat and mtools read the same bytes the
  // volume wrote.
  ASSERT_TRUE(m.Save(image));
  std::string report;
  EXPECT_TRUE(FsckClean(image, &report)) << report;
  EXPECT_EQ(MdirTree(image), ListTree(m.Volume()));
  const ToolResult typed = Mtype(image, finalName);
  if (expected) {
    ASSERT_EQ(typed.exitCode, 0) << typed.output;
    EXPECT_EQ(Bytes(typed.output.begin(), typed.output.end()), *expected);
  } else {
    const ToolResult listing = Mdir(image, "/");
    EXPECT_EQ(listing.output.find("shared.bin"), std::string::npos);
  }
  const std::string neighbour = Mtype(image, "neighbour.bin").output;
  EXPECT_EQ(Bytes(neighbour.begin(), neighbour.end()), PatternBytes(5000, 2));
}

// Every case runs on every format. Test names join the two, as in "FAT16_TwoAppendingHandles".
INSTANTIATE_TEST_SUITE_P(Cases, SharedHandles,
                         ::testing::Combine(::testing::ValuesIn(kFormats),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });
