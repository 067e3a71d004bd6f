/*
 * Tests the Content-Range parser against well-formed and malformed values, and RangeAnswer against
 * matching ranges, wrong statuses or ranges, oversized bodies, redirects and whole-file answers.
 */
#include "raw_engine/source/range_answer.h"

#include <gtest/gtest.h>

#include <vector>

namespace VespRawDetail {
namespace {

TEST(ParseContentRange, AcceptsOnlyWellFormedByteRanges) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t first, last;
    bool totalKnown;
    uint64_t total;
  };
  // The third case needs offsets above 32 bits. The UINT64_MAX case shows that a 20-digit value
  // that fits is kept, while the 23-digit one is refused on length alone.
  const Case cases[] = {
      {" bytes 0-511/1024\r\n", true, 0, 511, true, 1024},
      {"bytes 512-1023/*", true, 512, 1023, false, 0},
      {"BYTES 3000000000-3000000511/4000000000", true, 3000000000u, 3000000511u, true, 4000000000u},
      {"bytes 10-5/100", false, 0, 0, false, 0},
      {"bytes 0-99/99", false, 0, 0, false, 0},
      {"bytes */100", false, 0, 0, false, 0},
      {"bytes -5-10/100", false, 0, 0, false, 0},
      {"items 0-1/2", false, 0, 0, false, 0},
      {"bytes0-1/2", false, 0, 0, false, 0},
      {"bytes 0-99999999999999999999999/1", false, 0, 0, false, 0},
      {"bytes 18446744073709551615-18446744073709551615/*", true, UINT64_MAX, UINT64_MAX, false, 0},
      {"", false, 0, 0, false, 0},
  };
  for (const auto& c : cases) {
    ContentRange r;
    ASSERT_EQ(ParseContentRange(c.text, r), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(r.first, c.first) << c.text;
    EXPECT_EQ(r.last, c.last) << c.text;
    EXPECT_EQ(r.totalKnown, c.totalKnown) << c.text;
    EXPECT_EQ(r.total, c.total) << c.text;
  }
}

TEST(RangeAnswer, CopiesThePartialAnswerForTheRangeAskedFor) {
  std::vector<uint8_t> target(8, 0xEE);
  // The answer has room for only 4 of the 8 bytes, so the trailing 0xEE bytes show that nothing is
  // written past the capacity.
  RangeAnswer a(1024, target.data(), 4);
  a.OnHeaderLine("HTTP/1.1 206 Partial Content\r\n");
  a.OnHeaderLine("Content-Range: bytes 1024-1027/4096\r\n");
  const uint8_t body[] = {1, 2, 3, 4};
  EXPECT_TRUE(a.OnBody(body, 2, 206));
  EXPECT_TRUE(a.OnBody(body + 2, 2, 206));
  EXPECT_TRUE(a.Accepted(206));
  EXPECT_EQ(a.Received(), 4u);
  EXPECT_EQ(target, (std::vector<uint8_t>{1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST(RangeAnswer, RefusesAnswersThatAreNotTheRange) {
  const uint8_t body[16] = {};
  struct Case {
    const char* name;
    uint64_t offset;
    const char* range;  // Content-Range line or null
    long status;
    size_t bodySize;
  };
  // Every case fails at its first body piece. A 200 at offset 512 is refused, 16 bytes overflow
  // the 8-byte buffer, a start of 0 is not 512, a 206 needs a Content-Range, and 404 and 416 never
  // fit.
  const Case cases[] = {
      {"ranges ignored away from the start", 512, nullptr, 200, 4},
      {"more than asked for", 0, "Content-Range: bytes 0-15/16", 206, 16},
      {"another start", 512, "Content-Range: bytes 0-3/16", 206, 4},
      {"206 without Content-Range", 0, nullptr, 206, 4},
      {"not found", 0, nullptr, 404, 4},
      {"range not satisfiable", 0, "Content-Range: bytes */16", 416, 4},
      {"whole file larger than asked", 0, nullptr, 200, 16},
  };
  for (const auto& c : cases) {
    uint8_t target[8] = {};
    RangeAnswer a(c.offset, target, 8);
    // Only the "HTTP/" prefix of this line matters; the status that is judged comes from the
    // argument to OnBody.
    a.OnHeaderLine("HTTP/1.1 xxx\r\n");
    if (c.range != nullptr) a.OnHeaderLine(c.range);
    EXPECT_FALSE(a.OnBody(body, c.bodySize, c.status)) << c.name;
    // Accepted stays false because refused_ is kept, even where the status alone would fit.
    EXPECT_FALSE(a.Accepted(c.status)) << c.name;
  }
}

TEST(RangeAnswer, ForgetsTheRangeOfARedirectAnswer) {
  uint8_t target[4] = {};
  RangeAnswer a(0, target, 4);
  a.OnHeaderLine("HTTP/1.1 302 Found\r\n");
  a.OnHeaderLine("Content-Range: bytes 0-3/4\r\n");
  // This status line clears the 302's range, so the 206 has no Content-Range of its own and is
  // refused.
  a.OnHeaderLine("HTTP/1.1 206 Partial Content\r\n");
  const uint8_t body[4] = {};
  EXPECT_FALSE(a.OnBody(body, 4, 206));
}

// No header lines are needed: a 200 fits whenever the offset is 0 and the body fits in the buffer.
TEST(RangeAnswer, AcceptsAWholeFileFromTheFirstByteWhenItFits) {
  uint8_t target[4] = {};
  RangeAnswer a(0, target, 4);
  const uint8_t body[3] = {7, 8, 9};
  EXPECT_TRUE(a.OnBody(body, 3, 200));
  EXPECT_TRUE(a.Accepted(200));
  EXPECT_EQ(a.Received(), 3u);
}

}  // namespace
}  // namespace VespRawDetail
