#include "password_text.h"

#include <gtest/gtest.h>

#include <string>

namespace VespRawDetail {
namespace {

std::string Bytes(const PasswordBytes& p) { return std::string(reinterpret_cast<const char*>(p.data()), p.size()); }

TEST(PasswordBytes, EightBitTextIsTakenAsItIsUpToTheFirstZero) {
    EXPECT_EQ(Bytes(PasswordBytes::FromBytes("Gr\xF6\xDF" "e")), "Gr\xF6\xDF" "e");
    EXPECT_EQ(Bytes(PasswordBytes::FromBytes("")), "");
    EXPECT_EQ(Bytes(PasswordBytes::FromBytes(nullptr)), "");
    const std::string longer(150, 'x');
    EXPECT_GT(PasswordBytes::FromBytes(longer.c_str()).size(), 100u);  // the opener refuses it
}

TEST(PasswordBytes, Utf16TextIsNarrowedByDroppingZeroBytes) {
    struct Case {
        std::u16string text;
        std::string bytes;
    };
    const Case cases[] = {
        {u"secret", "secret"},
        {u"Gr\u00F6\u00DFe", "Gr\xF6\xDF" "e"},  // Latin-1 letters keep their low byte
        {u"\u4142", "BA"},                       // both bytes of a unit, low byte first
        {u"A\u4100B", "A"},                      // 41 00 | 00 41: two zero bytes end it
        {u"\u0100A", "\x01" "A"},                // 00 01: a lone zero byte is dropped
        {u"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Bytes(PasswordBytes::FromUtf16(c.text.c_str())), c.bytes);
    }
}

}  // namespace
}  // namespace VespRawDetail
