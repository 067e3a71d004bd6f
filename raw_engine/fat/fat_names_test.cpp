/*
 * Tests of the name layer, each case written as plain strings. The two helpers run a long name
 * through ShortNamePlanner against a list of short names already in use and give the chosen name
 * back as "NAME.EXT" text, so a case names its input, what the folder holds and the expected
 * result. The other tests check which long names are refused, how a short name is shown under the
 * case flags and code page 850, matching without regard to case, DOS date packing and the
 * short-name checksum.
 */
#include "raw_engine/fat/fat_names.h"

#include <gtest/gtest.h>

#include "raw_engine/fat/fat_datetime.h"

using namespace VespRawDetail;

namespace {

// The entry starts zeroed, so its case flags are clear and the text is the stored bytes: the 11
// bytes "README~1TXT" come back as "README~1.TXT".
std::string Text(const ShortName11& n) {
  ShortEntryBytes e{};
  std::copy(n.begin(), n.end(), e.begin());
  return ShortNameText(e);
}

std::string Short(const std::u16string& longName, std::vector<std::string> inUse = {}) {
  ShortNamePlanner planner(longName);
  for (const std::string& t : inUse) planner.Observe(ShortNameFromText(t).data());
  const auto made = planner.Choose();
  return made ? Text(*made) : std::string("<none>");
}

}  // namespace

TEST(ShortNames, AreValidUniqueAndCarryATailWhenAnythingChanged) {
  struct Case {
    std::u16string longName;
    std::vector<std::string> inUse;
    std::string expected;
  };
  // Worked: "Documentation1" is cut to "DOCUMENT", which forces a tail; a one-digit tail puts the
  // '~' at min(6, 8 - 2) = 6, giving "DOCUME~1". For "longfilename.text" tails 1 to 9 are taken,
  // so n = 10 has two digits and the '~' moves to 5: "LONGF~10".
  const Case cases[] = {
      {u"README.TXT", {}, "README.TXT"},
      {u"readme.txt", {}, "README.TXT"},
      {u"readme.txt", {"README.TXT"}, "README~1.TXT"},
      {u"Documentation1", {}, "DOCUME~1"},
      {u"Documentation2", {"DOCUME~1"}, "DOCUME~2"},
      {u"longfilename.text",
       {"LONGFI~1.TEX", "LONGFI~2.TEX", "LONGFI~3.TEX", "LONGFI~4.TEX", "LONGFI~5.TEX",
        "LONGFI~6.TEX", "LONGFI~7.TEX", "LONGFI~8.TEX", "LONGFI~9.TEX"},
       "LONGF~10.TEX"},
      {u"a.b.c", {}, "AB~1.C"},              // no inner dots
      {u".profile", {}, "PROFIL~1"},         // no leading dot
      {u"my file.txt", {}, "MYFILE~1.TXT"},  // no spaces
      {u"a+b=c;d.txt", {}, "A_B_C_~1.TXT"},
      {u"...", {}, "_~1"},  // never an empty base
      {u"\u65E5\u672C", {}, "__~1"},
      {u"\u00E4rger.txt", {}, "\x8ERGER.TXT"},  // code page 850 upper case
      {u"\u00E5b",
       {},
       "\x8F"
       "B"},
      {u"short", {"SHORT"}, "SHORT~1"},
      {u"x.tar.gz", {}, "XTAR~1.GZ"},
  };
  for (const Case& c : cases) EXPECT_EQ(Short(c.longName, c.inUse), c.expected);
  EXPECT_EQ(Short(u"\u00E5b"),
            "\x8F"
            "B");
}

// "DOCUM~1" has its '~' at 5 where a one-digit tail of this name would have it at 6, and
// "DOCUME~01" has a leading zero, so neither takes tail 1.
TEST(ShortNames, TailsSkipOnlyNamesTheyWouldCollideWith) {
  // Names of another base or extension do not take tails away.
  EXPECT_EQ(Short(u"Documentation1", {"DOCUME~1.TXT", "DOCUMX~1", "DOCUME~01"}), "DOCUME~1");
  // Nor do tails of another length of prefix, a tilde that is not the last, or anything
  // behind the digits; a short base's own tails do.
  EXPECT_EQ(Short(u"Documentation1", {"DOCUM~1", "DOC~ME~1", "DOCUM~1X", "DOCUME~"}), "DOCUME~1");
  // "X" marks the plain candidate taken; "Y~3" differs in its first byte and is ignored, leaving 3
  // as the lowest free tail.
  EXPECT_EQ(Short(u"x", {"X", "X~1", "X~2", "Y~3"}), "X~3");
  std::vector<std::string> many;
  for (int n = 1; n <= 120; ++n)
    many.push_back(n < 10    ? "FILENA~" + std::to_string(n)
                   : n < 100 ? "FILEN~" + std::to_string(n)
                             : "FILE~" + std::to_string(n));
  // Tails 1 to 120 each sit where this name's own tail of that length would, so all count; tail
  // 121 has three digits and keeps only four bytes of the base.
  EXPECT_EQ(Short(u"filename number", many), "FILE~121");
}

TEST(ShortNames, ExactShortNamesNeedNoLongName) {
  EXPECT_TRUE(ShortNamePlanner(u"README.TXT").IsExactShortName());
  // Nothing is lost here, but the name as given differs in case from "README.TXT", so it is not
  // exact.
  EXPECT_FALSE(ShortNamePlanner(u"ReadMe.txt").IsExactShortName());
  EXPECT_FALSE(ShortNamePlanner(u"LONGFILENAME.TXT").IsExactShortName());
  EXPECT_FALSE(ShortNamePlanner(u"A B").IsExactShortName());
}

TEST(LongNames, RefusedNames) {
  for (const std::u16string name :
       {u"",     u"a*b",  u"a\\b",      u"a/b",     u"a?",         u"a:b",    u"<a",
        u"a>",   u"a|b",  u"com1",      u"Lpt1",    u"AUX",        u"con",    u"prn",
        u".",    u"..",   u"tab\there", u"quo\"te", u"trail.",     u"trail ", u"x. ",
        u"com2", u"LPT9", u"nul",       u"CON.txt", u"aux.tar.gz", u"Nul.",   u"\u65E5."}) {
    // The message narrows each character to one byte, so it reads only for ASCII names.
    EXPECT_TRUE(IsInvalidLongName(name)) << std::string(name.begin(), name.end());
  }
  // "com10" and "com0" fall outside COM1 to COM9, and "x.con" has the device word after its first
  // dot, where it is not looked at.
  for (const std::u16string name : {u"...x", u"\u65E5", u" lead", u"a.b c", u"com10", u"com0",
                                    u"console", u"x.con", u"nul_", u"lpt"}) {
    EXPECT_FALSE(IsInvalidLongName(name));
  }
  EXPECT_FALSE(IsInvalidLongName(std::u16string(255, u'x')));
  EXPECT_TRUE(IsInvalidLongName(std::u16string(256, u'x')));
}

TEST(ShortNameText, HonoursCaseFlagsAndCodePage850) {
  ShortEntryBytes e{};
  const ShortName11 n = ShortNameFromText("README.TXT");
  std::copy(n.begin(), n.end(), e.begin());
  EXPECT_EQ(ShortNameDisplay(e), u"README.TXT");
  e[entry_field::kCaseFlags] = kCaseLowerBase | kCaseLowerExt;
  EXPECT_EQ(ShortNameDisplay(e), u"readme.txt");
  e[entry_field::kCaseFlags] = kCaseLowerExt;
  EXPECT_EQ(ShortNameDisplay(e), u"README.txt");
  EXPECT_EQ(ShortNameText(e), "README.TXT");
  const ShortName11 umlaut = ShortNameFromText(
      "\x8E\x99"
      "X");
  std::copy(umlaut.begin(), umlaut.end(), e.begin());
  e[entry_field::kCaseFlags] = 0;
  EXPECT_EQ(ShortNameDisplay(e), u"\u00C4\u00D6X");
  e[0] = 0x05;
  // A leading 0x05 is shown as 0xE5, which code page 850 maps to U+00D5.
  EXPECT_EQ(ShortNameDisplay(e), u"\u00D5\u00D6X");
}

TEST(NameMatching, IgnoresCaseAndSeesShortAndLongNames) {
  DirEntry entry;
  const ShortName11 n = ShortNameFromText("FILE.TXT");
  std::copy(n.begin(), n.end(), entry.bytes.begin());
  entry.longName = u"folder File.txt";
  EXPECT_TRUE(MatchesName(entry, u"FOLDER FILE.TXT"));
  EXPECT_TRUE(MatchesName(entry, u"file.txt"));
  EXPECT_FALSE(MatchesName(entry, u"file.tx"));
  entry.bytes[entry_field::kAttr] = kAttrVolumeLabel;
  EXPECT_FALSE(MatchesName(entry, u"file.txt"));
  entry.bytes[entry_field::kAttr] = 0;
  entry.bytes[0] = kEntryDeleted;
  EXPECT_FALSE(MatchesName(entry, u"folder file.txt"));
}

TEST(DosDates, PackAndUnpackAndClampInsteadOfWrapping) {
  // Seconds are stored in two-second units, so the odd second goes into the tenths byte: 100 + 37
  // = 137; an even second with no hundredths leaves 0.
  const DosStamp s = PackDosDateTime(TWLDateTime{2024, 2, 29, 13, 45, 59, 37});
  EXPECT_EQ(s.tenths, 137);
  const TWLDateTime back = UnpackDosDateTime(s.date, s.time, s.tenths);
  EXPECT_EQ(back.year, 2024);
  EXPECT_EQ(back.month, 2);
  EXPECT_EQ(back.day, 29);
  EXPECT_EQ(back.hour, 13);
  EXPECT_EQ(back.minute, 45);
  EXPECT_EQ(back.second, 59);
  EXPECT_EQ(back.hundredths, 37);
  EXPECT_EQ(PackDosDateTime(TWLDateTime{2024, 1, 1, 0, 0, 2, 0}).tenths, 0);

  const TWLDateTime early =
      UnpackDosDateTime(PackDosDateTime(TWLDateTime{1970, 6, 6, 6, 6, 6, 0}).date, 0, 0);
  EXPECT_EQ(early.year, 1980);
  EXPECT_EQ(early.month, 1);
  const DosStamp late = PackDosDateTime(TWLDateTime{2200, 6, 6, 6, 6, 6, 0});
  const TWLDateTime lateBack = UnpackDosDateTime(late.date, late.time, 0);
  EXPECT_EQ(lateBack.year, 2107);
  EXPECT_EQ(lateBack.month, 12);
  EXPECT_EQ(lateBack.day, 31);
  EXPECT_EQ(lateBack.hour, 23);
  // Unpacking does not clamp: a zero date gives month 0 and day 0.
  const TWLDateTime zero = UnpackDosDateTime(0, 0, 0);
  EXPECT_EQ(zero.year, 1980);
  EXPECT_EQ(zero.month, 0);
  EXPECT_EQ(zero.day, 0);
}

TEST(ShortNameChecksum, MatchesTheVfatRule) {
  // "README  TXT" as every VFAT implementation computes it.
  const ShortName11 n = ShortNameFromText("README.TXT");
  uint8_t sum = 0;
  // Each step rotates the sum right by one bit, then adds the next name byte.
  for (uint8_t b : n) sum = uint8_t(((sum & 1) ? 0x80 : 0) + (sum >> 1) + b);
  EXPECT_EQ(ShortNameChecksum(n.data()), sum);
}
