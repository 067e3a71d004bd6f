/*
 * Tests that valid text survives the trip from UTF-16 to UTF-8 and back unchanged, with two exact
 * encodings checked, and that each kind of invalid input on either side converts to nullopt.
 */
#include "platform/utf16.h"

#include <gtest/gtest.h>

using vesp::platform::Utf16ToUtf8;
using vesp::platform::Utf8ToUtf16;

TEST(Utf16, RoundTripsTextOfEveryLength) {
  const std::u16string samples[] = {u"",       u"readme.txt",       u"Größe",
                                    u"日本語", u"\U0001F600 smile", u"\u07FF\u0800\uFFFD"};
  for (const std::u16string& s : samples) {
    const auto utf8 = Utf16ToUtf8(s);
    ASSERT_TRUE(utf8.has_value());
    const auto back = Utf8ToUtf16(*utf8);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(*Utf16ToUtf8(u"Größe"),
            "Gr\xC3\xB6\xC3\x9F"
            "e");
  EXPECT_EQ(*Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(Utf16, RefusesInvalidUtf8) {
  const char* invalid[] = {
      "\x80",              // lone continuation byte
      "\xC3",              // truncated sequence
      "\xC0\xAF",          // overlong slash
      "\xE0\x80\xAF",      // overlong three-byte form
      "\xED\xA0\x80",      // encoded surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xF8\x88\x80\x80\x80",
      "a\xC3(b",
  };
  // Each entry is a C string, so only the bytes up to the first zero are converted. "a\xC3(b"
  // fails because '(' is not a continuation byte.
  for (const char* text : invalid) EXPECT_FALSE(Utf8ToUtf16(text).has_value()) << text;
}

TEST(Utf16, RefusesLoneSurrogates) {
  EXPECT_FALSE(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))).has_value());
  EXPECT_FALSE(Utf16ToUtf8(std::u16string(1, char16_t(0xDC00))).has_value());
  // A high surrogate followed by an ordinary unit is just as unpaired as one at the end.
  EXPECT_FALSE(Utf16ToUtf8(std::u16string{char16_t(0xD800), u'a'}).has_value());
}
