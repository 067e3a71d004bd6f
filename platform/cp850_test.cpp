#include "platform/cp850.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace vesp::platform;

namespace {

// Python's own code page 850 codec is the reference: one line per byte 0x80..0xFF
// with the code point it decodes to.
std::string ReferenceTable() {
  FILE* pipe = popen(
      "/usr/bin/python3 -c \"import sys\n"
      "for b in range(128,256): print(ord(bytes([b]).decode('cp850')))\"",
      "r");
  if (!pipe) return {};
  std::string out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  return out;
}

}  // namespace

TEST(Cp850, UpperHalfMatchesPythonCodec) {
  const std::string reference = ReferenceTable();
  if (reference.empty()) GTEST_SKIP() << "no python3";
  std::string ours;
  for (int b = 128; b < 256; ++b) ours += std::to_string(int(Cp850ToUnicode(uint8_t(b)))) + "\n";
  EXPECT_EQ(ours, reference);
}

TEST(Cp850, MapsBothWaysAndRefusesWhatItCannotHold) {
  for (int b = 0; b < 256; ++b) {
    const auto back = UnicodeToCp850(Cp850ToUnicode(uint8_t(b)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, b);
  }
  EXPECT_EQ(*UnicodeToCp850(u'\u00E9'), 0x82);          // é
  EXPECT_FALSE(UnicodeToCp850(u'\u20AC').has_value());  // the euro sign is not in 850
  EXPECT_FALSE(UnicodeToCp850(u'\u65E5').has_value());
}

TEST(Cp850, UpperAndLowerCaseLetters) {
  EXPECT_EQ(Cp850ToUpper('a'), 'A');
  EXPECT_EQ(Cp850ToUpper(0x82), 0x90);  // é -> É
  EXPECT_EQ(Cp850ToUpper(0x84), 0x8E);  // ä -> Ä
  EXPECT_EQ(Cp850ToUpper(0xE1), 0xE1);  // ß stays
  EXPECT_EQ(Cp850ToLower(0x99), 0x94);  // Ö -> ö
  EXPECT_EQ(Cp850ToLower('Z'), 'z');
  EXPECT_EQ(Cp850ToUpper('1'), '1');
}
