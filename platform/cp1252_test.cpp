#include "platform/cp1252.h"

#include <gtest/gtest.h>

namespace vesp::platform {
namespace {

TEST(Cp1252, GermanWordBecomesTheBytesWindowsWrites) {
  const Cp1252Result r = Utf16ToCp1252(u"Größe");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, std::string("\x47\x72\xF6\xDF\x65"));
}

TEST(Cp1252, HighRangeCharactersMapToTheirBytes) {
  struct Case {
    char32_t cp;
    uint8_t byte;
  };
  const Case cases[] = {{U'€', 0x80}, {U'‚', 0x82}, {U'ƒ', 0x83}, {U'„', 0x84}, {U'…', 0x85},
                        {U'Š', 0x8A}, {U'Œ', 0x8C}, {U'Ž', 0x8E}, {U'‘', 0x91}, {U'™', 0x99},
                        {U'š', 0x9A}, {U'Ÿ', 0x9F}, {U'£', 0xA3}, {U'¬', 0xAC}, {U'ÿ', 0xFF},
                        {U'A', 0x41}, {0x81, 0x81}, {0x9D, 0x9D}};
  for (const Case& c : cases) {
    const auto b = EncodeCp1252(c.cp);
    ASSERT_TRUE(b.has_value()) << std::hex << static_cast<uint32_t>(c.cp);
    EXPECT_EQ(*b, c.byte);
    EXPECT_EQ(DecodeCp1252(c.byte), c.cp);
  }
}

TEST(Cp1252, EveryByteRoundTrips) {
  for (int b = 0; b < 256; ++b) {
    const auto back = EncodeCp1252(DecodeCp1252(static_cast<uint8_t>(b)));
    ASSERT_TRUE(back.has_value()) << b;
    EXPECT_EQ(*back, b);
  }
}

TEST(Cp1252, CharactersOutsideAreRefusedNeverReplaced) {
  struct Case {
    std::u16string text;
    std::size_t index;
    char32_t cp;
  };
  const Case cases[] = {
      {u"ab\u0100c", 2, 0x100},      // Latin Extended-A
      {u"\u20AD", 0, 0x20AD},        // a currency sign Windows-1252 lacks
      {u"x\U0001F600", 1, 0x1F600},  // emoji as a surrogate pair
      {u"ok\xD800", 2, 0xD800},      // lone surrogate
      {u"\u0080", 0, 0x80},          // the C1 control whose byte means the euro sign
  };
  for (const Case& c : cases) {
    const Cp1252Result r = Utf16ToCp1252(c.text);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_EQ(r.badIndex, c.index);
    EXPECT_EQ(r.badCodePoint, c.cp);
  }
}

TEST(Cp1252, EmptyTextIsEmptyBytes) {
  const Cp1252Result r = Utf16ToCp1252(u"");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.bytes.empty());
}

// Typed passwords: the one rule the browser's prompt and the test tool share.
TEST(Cp1252, TypedPasswordsDecodeEscapesAndRefuseWhatTheyCannotHold) {
  struct Case {
    std::u16string typed;
    bool ok;
    std::string bytes;
    std::size_t badIndex;
  };
  const Case cases[] = {
      {u"Geheim\u20AC1", true,
       "Geheim\x80"
       "1",
       0},
      {u"a$41b", true, "aAb", 0},
      {u"$$x", true, "$x", 0},
      {u"$00z", true, std::string("\0z", 2), 0},
      {u"x$zz", true, "x$zz", 0},        // invalid escape stays as typed
      {u"\u20AC$4", true, "\x80$4", 0},  // cut short: the whole text as typed
      {u"$", true, "$", 0},
      {u"ab\u0141", false, "", 2},
      {u"$4\u0141", false, "", 2},  // refused inside a cut-short escape
      {u"$g\u0141", false, "", 2},  // refused after an invalid escape
      {u"x\U0001F600", false, "", 1},
  };
  for (const Case& c : cases) {
    std::string out(c.typed.size(), '\x55');
    const TypedPasswordResult r = DecodeTypedPassword(c.typed, out.data());
    ASSERT_EQ(r.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(out.substr(0, r.length), c.bytes);
    } else {
      EXPECT_EQ(r.badIndex, c.badIndex);
      for (std::size_t i = 0; i < c.badIndex; ++i) EXPECT_EQ(out[i], '\0');  // wiped
    }
  }
}

}  // namespace
}  // namespace vesp::platform
