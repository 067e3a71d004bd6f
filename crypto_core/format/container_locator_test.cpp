/*
 * Tests LocateContainer against files held in memory. Each test builds a byte vector, places
 * signature rows, a "TWL2" magic or a big-endian trailer offset in it, and checks what the search
 * reports: the start, the version and whether the trailer was used. MemoryReader serves the bytes
 * and counts its reads, so a test can also check how many windows the search fetched.
 */
#include "crypto_core/format/container_locator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto_core/format/header_records.h"
#include "crypto_core/format/header_signature.h"
#include "platform/byte_order.h"

using namespace vesp::crypto;
using vesp::platform::StoreBe64;

namespace {

// Length always succeeds. ReadAt returns 0 at or past the end and a short count near the end,
// which is how short windows reach the locator.
class MemoryReader : public ContainerByteReader {
 public:
  explicit MemoryReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  bool Length(uint64_t* length) override {
    *length = bytes_.size();
    return true;
  }
  size_t ReadAt(uint64_t offset, void* buffer, size_t length) override {
    // Counted before the bounds check, so a read past the end still counts.
    ++reads;
    if (offset >= bytes_.size()) return 0;
    // Example: a 40000-byte file read at 39800 for 512 bytes gives n = 200, a short window that
    // the trailer step rejects.
    const size_t n = std::min<uint64_t>(length, bytes_.size() - offset);
    std::memcpy(buffer, bytes_.data() + offset, n);
    return n;
  }
  int reads = 0;

 private:
  std::vector<uint8_t> bytes_;
};

// Writes the row's bytes at `at`. The caller must leave room for a whole signature; the short-file
// test checks for 16 bytes before calling this.
void PutRow(std::vector<uint8_t>& file, size_t at, int row) {
  SignatureRowBytes(row, file.data() + at);
}

// The offset goes big-endian into the first 8 bytes of the last kGlueTrailerLength bytes, where
// TrailerOffset reads it with LoadBe64.
void PutTrailer(std::vector<uint8_t>& file, uint64_t offset) {
  StoreBe64(file.data() + file.size() - kGlueTrailerLength, offset);
}

// Takes the file by value and uses the default TrailerStep::kTake.
bool Locate(std::vector<uint8_t> file, ContainerLocation* where) {
  MemoryReader reader(std::move(file));
  return LocateContainer(reader, where);
}

}  // namespace

TEST(ContainerLocator, FindsEachRowAnywhereInTheFirst512Bytes) {
  for (int row = 0; row < kSignatureRowCount; ++row) {
    for (size_t at : {size_t{0}, size_t{1}, size_t{100}, size_t{496}}) {
      std::vector<uint8_t> file(20000, 0x5A);
      PutRow(file, at, row);
      ContainerLocation where;
      ASSERT_TRUE(Locate(file, &where)) << row << "@" << at;
      EXPECT_EQ(where.start, at);
      EXPECT_EQ(where.version, kSignatureRows[row].version);
      EXPECT_FALSE(where.throughTrailer);
    }
  }
}

// A row starting at 497 ends one byte past the 512-byte window, so FindBytes never tries that
// position.
TEST(ContainerLocator, ASignatureReachingPastByte512IsNotSeen) {
  std::vector<uint8_t> file(20000, 0);
  PutRow(file, 497, 1);
  ContainerLocation where;
  EXPECT_FALSE(Locate(file, &where));
}

// FindSignatureRow tries rows in order, so a lower row anywhere in the window beats a higher row
// placed earlier.
TEST(ContainerLocator, EarlierRowWinsOverEarlierPosition) {
  struct Case {
    int firstRow;
    size_t firstAt;
    int laterRow;
    size_t laterAt;
    int winner;
    size_t start;
  };
  const Case cases[] = {
      {1, 100, 0, 300, 0, 300},  // TWL6/11 at 100, TWL6/12 at 300: row 0 wins
      {3, 0, 2, 400, 2, 400},    // a version-5 signature first, version 6 later
      {5, 10, 4, 200, 4, 200},
      {0, 50, 0, 300, 0, 50},  // the same row twice: its first position
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> file(20000, 0);
    PutRow(file, c.firstAt, c.firstRow);
    PutRow(file, c.laterAt, c.laterRow);
    ContainerLocation where;
    ASSERT_TRUE(Locate(file, &where));
    EXPECT_EQ(where.start, c.start);
    EXPECT_EQ(where.version, kSignatureRows[c.winner].version);
  }
}

// FindBytes tries every offset, so the failed match at 7 does not hide the real row at 10.
TEST(ContainerLocator, APartialMatchRestartsOneByteLater) {
  std::vector<uint8_t> file(20000, 0);
  const uint8_t prefix[] = {'T', 'W', 'L', 'T', 'W', 'L'};
  std::memcpy(file.data() + 7, prefix, sizeof prefix);
  PutRow(file, 10, 2);  // "TWLTWL6..." : the real one starts inside the partial match
  ContainerLocation where;
  ASSERT_TRUE(Locate(file, &where));
  EXPECT_EQ(where.start, 10u);
}

TEST(ContainerLocator, SignatureNeedsItsTenZeroBytes) {
  std::vector<uint8_t> file(20000, 0);
  PutRow(file, 0, 1);
  file[15] = 1;
  ContainerLocation where;
  EXPECT_FALSE(Locate(file, &where));
}

// The first window holds only 0x11 bytes, so any match must come through the trailer. The odd
// offset 70001 shows that no alignment is needed, and 33 checks that the position inside the
// window is added to the offset.
TEST(ContainerLocator, GluedVersionsSixAndFiveAreFoundThroughTheTrailer) {
  for (int row = 0; row < 5; ++row) {
    for (size_t inWindow : {size_t{0}, size_t{33}}) {
      const uint64_t offset = 70001;
      std::vector<uint8_t> file(offset + 40000, 0x11);
      PutRow(file, offset + inWindow, row);
      PutTrailer(file, offset);
      ContainerLocation where;
      ASSERT_TRUE(Locate(file, &where)) << row;
      EXPECT_EQ(where.start, offset + inWindow);
      EXPECT_EQ(where.version, kSignatureRows[row].version);
      EXPECT_TRUE(where.throughTrailer);
    }
  }
}

// The trailer search covers only kTrailerSignatureRowCount rows, and rows 5 and 6 lie beyond them.
TEST(ContainerLocator, GluedVersionFourIsNotFound) {
  for (int row : {5, 6}) {
    const uint64_t offset = 70000;
    std::vector<uint8_t> file(offset + 40000, 0x11);
    PutRow(file, offset, row);
    PutTrailer(file, offset);
    ContainerLocation where;
    EXPECT_FALSE(Locate(file, &where)) << row;
  }
}

// The first two offsets exceed INT64_MAX. At 30000 a whole window of 0x11 bytes holds no row. At
// 39800 only 200 bytes remain, so the short window is refused.
TEST(ContainerLocator, TrailerPointingOutsideTheFileFindsNothing) {
  for (uint64_t offset : {uint64_t{1} << 63, ~uint64_t{0}, uint64_t{30000}, uint64_t{39800}}) {
    std::vector<uint8_t> file(40000, 0x11);
    PutTrailer(file, offset);
    ContainerLocation where;
    EXPECT_FALSE(Locate(file, &where)) << offset;
  }
}

TEST(ContainerLocator, VersionTwoMagicIsTheLastResort) {
  std::vector<uint8_t> file(20000, 0);
  std::memcpy(file.data() + 77, "TWL2", 4);
  ContainerLocation where;
  ASSERT_TRUE(Locate(file, &where));
  EXPECT_EQ(where.start, 77u);
  EXPECT_EQ(where.version, 2);

  // A signature row beats it, wherever it is.
  PutRow(file, 300, 6);
  ASSERT_TRUE(Locate(file, &where));
  EXPECT_EQ(where.start, 300u);
  EXPECT_EQ(where.version, 4);

  // So does a glued container.
  std::vector<uint8_t> glued(60000, 0);
  std::memcpy(glued.data() + 5, "TWL2", 4);
  PutRow(glued, 30000, 3);
  PutTrailer(glued, 30000);
  ASSERT_TRUE(Locate(glued, &where));
  EXPECT_EQ(where.start, 30000u);
  EXPECT_EQ(where.version, 5);
}

// Window::Read zeroes the tail, so a 16-byte file can still hold a row. 15 bytes cannot hold a row
// and 3 cannot hold the magic.
TEST(ContainerLocator, ShortFilesAreSearchedAsFarAsTheyGo) {
  struct Case {
    size_t length;
    size_t at;
    bool v2;
    bool found;
  };
  const Case cases[] = {{0, 0, false, false},    {15, 0, false, false}, {16, 0, false, true},
                        {300, 284, false, true}, {4, 0, true, true},    {3, 0, true, false}};
  for (const Case& c : cases) {
    std::vector<uint8_t> file(c.length, 0);
    if (c.v2 && c.length >= 4) std::memcpy(file.data() + c.at, "TWL2", 4);
    if (!c.v2 && c.length >= c.at + 16) PutRow(file, c.at, 0);
    if (c.v2 && c.length == 3) std::memcpy(file.data(), "TWL", 3);
    ContainerLocation where;
    EXPECT_EQ(Locate(file, &where), c.found) << c.length;
    if (c.found) {
      EXPECT_EQ(where.start, c.at);
    }
  }
}

TEST(ContainerLocator, FileShorterThanTheTrailerSearchesTheStartAgain) {
  // Without a trailer the offset is 0: the first 512 bytes are read again for rows 0-4,
  // which finds nothing new.
  std::vector<uint8_t> file(9000, 0);
  ContainerLocation where;
  MemoryReader reader(file);
  EXPECT_FALSE(LocateContainer(reader, &where));
  // The file is shorter than the trailer, so TrailerOffset returns 0 without reading. The three
  // reads are the first window, the window at offset 0 and the reread before the magic search.
  EXPECT_EQ(reader.reads, 3);
}

// Without a length TrailerOffset gives 0, so the window at offset 0 is searched again and the row
// at 30000 is never reached.
TEST(ContainerLocator, UnknownLengthSkipsTheTrailer) {
  class NoLength : public MemoryReader {
   public:
    using MemoryReader::MemoryReader;
    bool Length(uint64_t*) override { return false; }
  };
  const uint64_t offset = 30000;
  std::vector<uint8_t> file(offset + 20000, 0);
  PutRow(file, offset, 1);
  PutTrailer(file, offset);
  NoLength reader(file);
  ContainerLocation where;
  EXPECT_FALSE(LocateContainer(reader, &where));
}
