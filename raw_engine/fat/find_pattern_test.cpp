#include "raw_engine/fat/find_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace VespRawDetail {
namespace {

struct MatchCase {
  const char16_t* mask;
  const char16_t* name;
  bool matches;
};

class WildcardMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(WildcardMatch, AnswersAsTheMaskSays) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(MatchPattern(c.name, CompilePattern(c.mask)), c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, WildcardMatch,
    ::testing::Values(
        // a star matches everything, "*.*" only names with a dot
        MatchCase{u"*", u"README", true}, MatchCase{u"*", u".", true},
        MatchCase{u"*.*", u"a.b", true}, MatchCase{u"*.*", u"README", false},
        MatchCase{u"*.*", u".hidden", true},
        // an empty mask matches nothing
        MatchCase{u"", u"a", false},
        // "?" is one character, case of a-z ignored
        MatchCase{u"A?C", u"abc", true}, MatchCase{u"A?C", u"ABC", true},
        MatchCase{u"A?C", u"abbc", false}, MatchCase{u"A?C", u"ac", false},
        // a star runs over any characters, dots included; the end is anchored
        MatchCase{u"a*b", u"ab", true}, MatchCase{u"a*b", u"axb", true},
        MatchCase{u"a*b", u"a.b", true}, MatchCase{u"a*b", u"abx", false},
        MatchCase{u"a*b", u"abab", true}, MatchCase{u"*.txt", u"notes.TXT", true},
        MatchCase{u"*.txt", u"notes.txt.bak", false}, MatchCase{u"*.txt", u"a.txt.txt", true},
        // "*?" is the same as "*", doubled stars are one
        MatchCase{u"ab*?", u"ab", true}, MatchCase{u"ab*?", u"abc", true},
        MatchCase{u"a**b", u"axyb", true}, MatchCase{u"*a*", u"bab", true},
        MatchCase{u"*a*", u"bbb", false}, MatchCase{u"?*", u"x", true},
        MatchCase{u"?*", u"xyz", true},
        // not tied to 8.3: long names and non-ASCII letters, compared exactly
        MatchCase{u"Über*", u"Übersicht.docx", true}, MatchCase{u"über*", u"Übersicht", false},
        MatchCase{u"long*name", u"long file name", true}));

TEST(WildcardCompile, BuildsTheStateTableOfTheMask) {
  // a, star, b: the star state consumes the b itself; the state after b accepts.
  const WildcardPattern p = CompilePattern(u"a*b");
  ASSERT_EQ(p.states.size(), 5u);
  EXPECT_EQ(p.states[1].character, u'a');
  EXPECT_EQ(p.states[1].onMatch, 2u);
  EXPECT_EQ(p.states[2].character, u'b');
  EXPECT_EQ(p.states[2].onMatch, 4u);
  EXPECT_EQ(p.states[2].onAny, 2u);
  EXPECT_EQ(p.AcceptingState(), 4u);
}

TEST(WildcardCompile, MaskEndingInAStarAcceptsInTheStarState) {
  const WildcardPattern p = CompilePattern(u"x*");
  EXPECT_EQ(p.AcceptingState(), 2u);
  EXPECT_EQ(p.states[2].onAny, 2u);
}

TEST(WildcardMatch, LongMaskAndNameStayCheap) {
  const std::u16string mask = u"*" + std::u16string(200, u'a') + u"*b";
  const std::u16string name(259, u'a');
  EXPECT_FALSE(MatchPattern(name, CompilePattern(mask)));
  EXPECT_TRUE(MatchPattern(name + u"b", CompilePattern(mask)));
}

}  // namespace
}  // namespace VespRawDetail
