/*
 * Tests the password byte helpers with tables of inputs and expected bytes, each result turned
 * into a string of exactly its length so that zero bytes inside a password still count. The cases
 * probe the edges: the first zero of a C string, the 100-byte limit and the 101st byte kept past
 * it, zero bytes inside UTF-16 units, and typed characters that are refused.
 */
#include "platform/password_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vesp::platform {
namespace {

// Takes size() bytes rather than stopping at the first zero of c_str(), so a password holding zero
// bytes (from "$00") compares in full.
std::string Bytes(const SecretBytes& p) { return std::string(p.c_str(), p.size()); }

TEST(PasswordBytes, EightBitTextIsTakenAsItIsUpToTheFirstZero) {
  EXPECT_EQ(Bytes(CopyPassword("Gr\xF6\xDF"
                               "e")),
            "Gr\xF6\xDF"
            "e");
  // The embedded zero ends the C string, so only "ab" is copied.
  EXPECT_EQ(Bytes(CopyPassword("ab\0cd")), "ab");
  for (const char* none : {"", static_cast<const char*>(nullptr)}) {
    const SecretBytes p = CopyPassword(none);
    EXPECT_TRUE(p.valid());
    EXPECT_TRUE(p.empty());
    EXPECT_STREQ(p.c_str(), "");
  }
}

TEST(PasswordBytes, LengthIsMeasuredOneBytePastTheLongestPassword) {
  EXPECT_EQ(kMaxPasswordBytes, 100u);
  struct Case {
    size_t typed;
    size_t kept;
  };
  // Every length above 100 is kept as 101 bytes: one more than the limit, enough for a caller to
  // tell that the text is too long.
  const Case cases[] = {{0, 0}, {1, 1}, {99, 99}, {100, 100}, {101, 101}, {150, 101}, {5000, 101}};
  for (const Case& c : cases) {
    const std::string text(c.typed, 'x');
    EXPECT_EQ(MeasurePassword(text.c_str()), c.kept) << c.typed;
    const SecretBytes p = CopyPassword(text.c_str());
    EXPECT_EQ(p.size(), c.kept) << c.typed;
    EXPECT_EQ(std::strlen(p.c_str()), c.kept) << "zero-terminated after the kept bytes";
  }
  EXPECT_EQ(MeasurePassword(nullptr), 0u);
}

TEST(PasswordBytes, Utf16TextIsNarrowedByDroppingZeroBytes) {
  struct Case {
    std::u16string text;
    std::string bytes;
  };
  std::string pairs;
  // Builds 120 bytes, the low-byte-first bytes of sixty u4142 units; the expected 101 bytes end on
  // the 'B' of the 51st unit.
  for (int i = 0; i < 60; ++i) pairs += "BA";
  const Case cases[] = {
      {u"secret", "secret"},
      {u"Gr\u00F6\u00DFe",
       "Gr\xF6\xDF"
       "e"},               // Latin-1 letters keep their low byte
      {u"\u4142", "BA"},   // both bytes of a unit, low byte first
      {u"A\u4100B", "A"},  // 41 00 | 00 41: two zero bytes end it
      {u"\u0100A",
       "\x01"
       "A"},  // 00 01: a lone zero byte is dropped
      {u"", ""},
      {std::u16string(100, u'p'), std::string(100, 'p')},
      {std::u16string(101, u'p'), std::string(101, 'p')},
      {std::u16string(300, u'p'), std::string(101, 'p')},     // enough to tell it is too long
      {std::u16string(60, u'\u4142'), pairs.substr(0, 101)},  // cut inside a unit
  };
  for (const auto& c : cases) EXPECT_EQ(Bytes(NarrowUtf16Password(c.text.c_str())), c.bytes);
  const SecretBytes none = NarrowUtf16Password(nullptr);
  EXPECT_TRUE(none.valid());
  EXPECT_TRUE(none.empty());
}

TEST(PasswordBytes, TypedTextBecomesItsWindows1252BytesOnce) {
  struct Case {
    std::u16string typed;
    std::string bytes;
  };
  const Case cases[] = {
      {u"Größe", "\x47\x72\xF6\xDF\x65"},
      {u"a$00b", std::string("a\0b", 3)},
      {u"$$", "$"},
      {u"", ""},
      {std::u16string(100, u'a'), std::string(100, 'a')},
      {std::u16string(101, u'a'), std::string(101, 'a')},  // the caller decides what is too long
  };
  for (const Case& c : cases) {
    const TypedPassword p = EncodeTypedPassword(c.typed);
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.bytes.valid());
    EXPECT_EQ(Bytes(p.bytes), c.bytes);
  }
  const TypedPassword refused = EncodeTypedPassword(u"ab\u0100");
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.refused);
  // The third unit, U+0100, is refused, so badIndex is 2 and the holder is left without memory.
  EXPECT_EQ(refused.badIndex, 2u);
  EXPECT_FALSE(refused.bytes.valid());
}

}  // namespace
}  // namespace vesp::platform
