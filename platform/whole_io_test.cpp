/*
 * Tests the whole-buffer helpers against an unlinked temporary file, a pipe and an invalid
 * descriptor, and also checks the byte-order load and store functions. In the pipe test a writer
 * thread sends 7-byte pieces with pauses, so the readers meet short transfers they must continue.
 */
#include "platform/whole_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/byte_order.h"
#include "platform/unique_fd.h"

namespace vesp::platform {
namespace {

UniqueFd TemporaryFile(const std::string& content) {
  char name[] = "/tmp/whole_io_XXXXXX";
  UniqueFd fd(mkstemp(name));
  // The name is removed at once, so the file lasts only as long as the descriptor.
  unlink(name);
  // pwrite leaves the descriptor's own position at 0.
  EXPECT_TRUE(WriteFullyAt(fd.get(), 0, content.data(), content.size()));
  return fd;
}

TEST(WholeIo, PositionalReadsStopAtTheEndOfTheFile) {
  UniqueFd fd = TemporaryFile("0123456789");
  char buffer[16] = {};
  EXPECT_TRUE(ReadFullyAt(fd.get(), 2, buffer, 8));
  EXPECT_EQ(std::string(buffer, 8), "23456789");
  // Nine bytes from offset 2 would reach one byte past the 10-byte file, so the full read fails.
  EXPECT_FALSE(ReadFullyAt(fd.get(), 2, buffer, 9));
  EXPECT_EQ(ReadUpToAt(fd.get(), 2, buffer, 16), 8);
  // pread answers 0 past the end of the file, so the count is 0, not -1.
  EXPECT_EQ(ReadUpToAt(fd.get(), 20, buffer, 16), 0);
}

TEST(WholeIo, RangesPastTheLargestOffsetAreRefused) {
  UniqueFd fd = TemporaryFile("x");
  char buffer[4] = {};
  // UINT64_MAX - 1 is above INT64_MAX, so the offset alone is refused. At INT64_MAX even a 4-byte
  // range does not fit, and at INT64_MAX - 1 only 1 byte would.
  EXPECT_FALSE(ReadFullyAt(fd.get(), UINT64_MAX - 1, buffer, 4));
  EXPECT_EQ(ReadUpToAt(fd.get(), uint64_t{INT64_MAX}, buffer, 4), -1);
  EXPECT_FALSE(WriteFullyAt(fd.get(), uint64_t{INT64_MAX} - 1, buffer, 4));
}

TEST(WholeIo, FailedDescriptorsAnswerFailure) {
  char buffer[4] = {};
  // Calls on -1 fail with EBADF, not EINTR, so every form gives up at once.
  EXPECT_FALSE(ReadFullyAt(-1, 0, buffer, 4));
  EXPECT_FALSE(WriteFully(-1, buffer, 4));
  EXPECT_EQ(ReadUpTo(-1, buffer, 4), -1);
  std::string out;
  EXPECT_FALSE(ReadToEnd(-1, &out, 10));
}

// A pipe hands out what its writer wrote so far: the readers must continue short reads.
TEST(WholeIo, StreamReadsContinueShortTransfers) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  std::string expected;
  // 3000 bytes: ReadFully takes the first 1000 and ReadToEnd the other 2000.
  for (int i = 0; i < 3000; ++i) expected += static_cast<char>('a' + i % 26);
  std::thread writer([&] {
    for (size_t at = 0; at < expected.size(); at += 7) {
      const size_t n = std::min<size_t>(7, expected.size() - at);
      ASSERT_TRUE(WriteFully(writeEnd.get(), expected.data() + at, n));
      // at is always a multiple of 7, so it is also a multiple of 700 once every 100 pieces, and
      // the writer pauses there.
      if (at % 700 == 0) usleep(1000);
    }
    // Closing the write end gives the reader its end of file; without it ReadToEnd would block.
    writeEnd.Close();
  });
  std::vector<char> first(1000);
  EXPECT_TRUE(ReadFully(readEnd.get(), first.data(), first.size()));
  std::string rest;
  EXPECT_TRUE(ReadToEnd(readEnd.get(), &rest, 1 << 20));
  writer.join();
  EXPECT_EQ(std::string(first.data(), first.size()) + rest, expected);
}

TEST(WholeIo, ReadToEndKeepsToItsLimit) {
  UniqueFd fd = TemporaryFile(std::string(5000, 'z'));
  std::string out;
  ASSERT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
  EXPECT_FALSE(ReadToEnd(fd.get(), &out, 4999));
  // The failed attempt moved the position, and ReadToEnd reads from wherever the position is.
  ASSERT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
  EXPECT_TRUE(ReadToEnd(fd.get(), &out, 5000));
  EXPECT_EQ(out.size(), 5000u);
}

TEST(ByteOrder, WordsLandInTheOrderTheirNameSays) {
  uint8_t bytes[8];
  // The little-endian store puts the least significant byte, 0x01, first.
  StoreLe64(bytes, 0x0807060504030201ull);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[7], 8);
  EXPECT_EQ(LoadLe16(bytes), 0x0201);
  // Loads work at unaligned addresses: bytes 1 to 4 hold 02 03 04 05, which read little-endian
  // give 0x05040302.
  EXPECT_EQ(LoadLe32(bytes + 1), 0x05040302u);
  EXPECT_EQ(LoadBe16(bytes), 0x0102);
  EXPECT_EQ(LoadBe32(bytes + 4), 0x05060708u);
  EXPECT_EQ(LoadBe64(bytes), 0x0102030405060708ull);
  StoreBe16(bytes, 0xA1B2);
  StoreBe32(bytes + 2, 0xC1D2E3F4);
  EXPECT_EQ(LoadLe16(bytes), 0xB2A1);
  EXPECT_EQ(LoadLe32(bytes + 2), 0xF4E3D2C1u);
  StoreLe16(bytes, 0xFFFE);
  StoreLe32(bytes + 2, 0x80000001u);
  EXPECT_EQ(LoadBe16(bytes), 0xFEFF);
  // 0x80000001 stored little-endian is 01 00 00 80, and read big-endian that gives 0x01000080.
  EXPECT_EQ(LoadBe32(bytes + 2), 0x01000080u);
  StoreBe64(bytes, 0x1122334455667788ull);
  EXPECT_EQ(LoadLe64(bytes), 0x8877665544332211ull);
}

}  // namespace
}  // namespace vesp::platform
