// The property list as bytes: exact layouts of hand-made lists, the damage rules, and
// random sequences of sets and deletes checked against a model that encodes the list on
// its own.
#include "driver_engine/properties/property_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vesp::driver {
namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian two bytes, built apart from platform::StoreBe16: 300 gives 0x01, 0x2C.
std::string Be16(size_t n) {
  return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
}

// The list the format describes for these entries, in order.
Bytes Encode(const std::vector<std::pair<std::string, std::string>>& entries, size_t capacity) {
  // Encodes from the format description alone, so tests compare property_list.cpp against bytes it
  // did not produce.
  std::string body;
  for (const auto& [name, value] : entries)
    body += Be16(name.size()) + name + Be16(value.size()) + value;
  std::string all = Be16(body.size()) + body;
  Bytes list(capacity, 0);
  std::copy(all.begin(), all.end(), list.begin());
  return list;
}

// Hand-written bytes padded with zeros to the capacity, for lists whose lengths the tests break on
// purpose.
Bytes Raw(const std::string& bytes, size_t capacity = kPropertyAreaListBytes) {
  Bytes list(capacity, 0);
  std::copy(bytes.begin(), bytes.end(), list.begin());
  return list;
}

PropertyWalk Walk(const Bytes& list, const std::string& name) {
  return WalkPropertyList(list.data(), list.size(), reinterpret_cast<const uint8_t*>(name.data()),
                          name.size());
}

// Applies the same checks as PropertyStore::SetProperty: a damaged walk or a length that does not
// fit is refused and leaves the list untouched.
bool Set(Bytes& list, const std::string& name, const std::string& value) {
  PropertyWalk walk = Walk(list, name);
  if (walk.damaged ||
      !UsedLengthFits(UsedLengthAfterSet(walk, name.size(), value.size()), list.size())) {
    return false;
  }
  SetPropertyInList(list.data(), list.size(), walk, reinterpret_cast<const uint8_t*>(name.data()),
                    name.size(), reinterpret_cast<const uint8_t*>(value.data()), value.size());
  return true;
}

TEST(PropertyList, FirstEntryOfAnEmptyList) {
  Bytes list(kPropertyAreaListBytes, 0);
  ASSERT_TRUE(Set(list, "T", "abc"));
  // The explicit length 10 keeps the embedded zero bytes. The used length is 8 = 2 + 1 + 2 + 3,
  // and the value starts at 2 + 4 + 1 = 7.
  EXPECT_EQ(list, Raw(std::string("\0\x08\0\x01T\0\x03"
                                  "abc",
                                  10)));
  PropertyWalk walk = Walk(list, "t");
  ASSERT_TRUE(walk.found);
  EXPECT_EQ(walk.used, 8u);
  EXPECT_EQ(walk.entry.offset, 2u);
  EXPECT_EQ(walk.entry.ValueOffset(), 7u);
}

TEST(PropertyList, NamesMatchWithoutRegardToTheCaseOfAToZ) {
  // "Titles" differs from "Title" in length and never matches it. 0xE4 and 0xC4 differ by 32 but
  // are not letters A to Z, so they do not fold.
  Bytes list = Encode({{"Title", "1"}, {"Titles", "2"}, {"\xE4x", "3"}}, kPropertyAreaListBytes);
  EXPECT_EQ(Walk(list, "TITLE").entry.offset, 2u);
  EXPECT_TRUE(Walk(list, "titles").found);
  EXPECT_NE(Walk(list, "titles").entry.offset, 2u);
  EXPECT_FALSE(Walk(list, "Titl").found);
  EXPECT_TRUE(Walk(list, "\xE4X").found);
  EXPECT_FALSE(Walk(list, "\xC4X").found) << "only A to Z fold";
}

TEST(PropertyList, ReplacingKeepsThePlaceAndMovesLaterEntries) {
  Bytes list = Encode({{"A", "1111"}, {"B", "22"}, {"C", "3"}}, kPropertyAreaListBytes);
  // Shrinking "1111" to "x" moves B and C up by three bytes. Growing B's value below then moves C
  // down.
  ASSERT_TRUE(Set(list, "a", "x"));
  EXPECT_EQ(list, Encode({{"A", "x"}, {"B", "22"}, {"C", "3"}}, kPropertyAreaListBytes));
  ASSERT_TRUE(Set(list, "B", "longer value"));
  EXPECT_EQ(list, Encode({{"A", "x"}, {"B", "longer value"}, {"C", "3"}}, kPropertyAreaListBytes));
  PropertyWalk walk = Walk(list, "b");
  DeletePropertyFromList(list.data(), list.size(), walk);
  EXPECT_EQ(list, Encode({{"A", "x"}, {"C", "3"}}, kPropertyAreaListBytes));
}

TEST(PropertyList, UsedLengthUpToCapacityLessTwo) {
  for (size_t capacity : {kPropertyAreaListBytes, kPropertyListMaxBytes}) {
    Bytes list(capacity, 0);
    // For 2048, fits = 2041, and the entry takes 4 + 1 + 2041 = 2046 = capacity - 2. One byte more
    // gives a used length of 2047, and 2047 + 2 > 2048.
    const size_t fits = capacity - 2 - 5;
    EXPECT_FALSE(Set(list, "N", std::string(fits + 1, 'v')));
    EXPECT_EQ(list, Bytes(capacity, 0));
    ASSERT_TRUE(Set(list, "N", std::string(fits, 'v')));
    EXPECT_EQ(Walk(list, "N").used, capacity - 2);
    EXPECT_FALSE(Walk(list, "N").damaged);
  }
  // Lengths from callers are 32-bit; the sum is taken in 64 bits.
  PropertyWalk empty;
  // 0 + 4 + 1 + 0xFFFFFFFF = 0x100000004, which 32-bit arithmetic would wrap to 4.
  EXPECT_EQ(UsedLengthAfterSet(empty, 1, 0xFFFFFFFFull), 0x100000004ull);
  EXPECT_FALSE(UsedLengthFits(0x100000004ull, kPropertyListMaxBytes));
}

// Traces: past the capacity, the bound drops to 2048, A is found at 2, and the zero name length at
// 8 ends the walk. In "zero name length inside", used 11 lets the loop reach offset 8, where name
// length 0 stops it with A already found.
TEST(PropertyList, DamagedListsAreReadOnlyUpToTheirDamage) {
  struct Case {
    const char* what;
    std::string bytes;
    bool damaged;
    bool foundA;
  } cases[] = {
      {"all zeros", std::string(4, '\0'), false, false},
      {"used length past the capacity", Be16(0xFFFF) + Be16(1) + "A" + Be16(1) + "1", true, true},
      {"name runs past the used length", Be16(5) + Be16(9) + "A" + Be16(1) + "1", true, false},
      {"value runs past the used length", Be16(5) + Be16(1) + "A" + Be16(900) + "1", true, false},
      {"zero name length inside",
       Be16(11) + Be16(1) + "A" + Be16(1) + "1" + Be16(0) + Be16(0) + "z", true, true},
      {"stray byte after the entries", Be16(7) + Be16(1) + "A" + Be16(1) + "1" + "s", true, true},
      {"used length too short for an entry", Be16(3) + "abc", true, false},
      {"exact", Be16(6) + Be16(1) + "A" + Be16(1) + "1", false, true},
  };
  for (const Case& c : cases) {
    Bytes list = Raw(c.bytes);
    PropertyWalk walk = Walk(list, "a");
    EXPECT_EQ(walk.damaged, c.damaged) << c.what;
    EXPECT_EQ(walk.found, c.foundA) << c.what;
    if (walk.found) {
      EXPECT_LE(walk.entry.End(), list.size()) << c.what;
    }
  }
  // A used length past the capacity with entries up to its last byte stays inside it.
  Bytes full(kPropertyAreaListBytes, 'x');
  full[0] = 0xFF;
  full[1] = 0xFF;
  full[2] = 0x07;
  // 2 + 4 + 2042 = 2048 is exactly the bound, so the value length loads from bytes 2046 and 2047.
  // Those 'x' bytes give a value running far past the bound, and the entry is rejected.
  full[3] = 0xFA;  // a name of 2042 bytes: its value length is the list's last two bytes
  PropertyWalk walk = Walk(full, "x");
  EXPECT_TRUE(walk.damaged);
  EXPECT_FALSE(walk.found);
}

// The model: entries in order, names compared with A to Z folded.
struct Model {
  std::vector<std::pair<std::string, std::string>> entries;
  // Folds the same a to z range as FoldLetter, so "a" and "A", or "Title" and "TITLE", are one
  // entry in the model.
  static std::string Fold(std::string s) {
    for (char& c : s) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return s;
  }
  auto Find(const std::string& name) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const auto& e) { return Fold(e.first) == Fold(name); });
  }
};

TEST(PropertyList, RandomChangesMatchTheModel) {
  // A fixed seed makes every failure repeat. One step in three deletes, and value lengths run 0 to
  // 699, enough to fill a 2048-byte list and reach into the extension capacity.
  std::mt19937 random(20261215);
  const std::vector<std::string> names = {"a",     "A",      "b",  "Title",
                                          "TITLE", "titles", "x1", "long-name-of-a-property"};
  for (size_t capacity : {kPropertyAreaListBytes, kPropertyListMaxBytes}) {
    Bytes list(capacity, 0);
    Model model;
    for (int step = 0; step < 3000; ++step) {
      const std::string& name = names[random() % names.size()];
      if (random() % 3 == 0) {
        PropertyWalk walk = Walk(list, name);
        auto it = model.Find(name);
        ASSERT_EQ(walk.found, it != model.entries.end());
        if (walk.found) {
          DeletePropertyFromList(list.data(), list.size(), walk);
          model.entries.erase(it);
        }
      } else {
        std::string value(random() % 700, static_cast<char>('a' + step % 26));
        auto it = model.Find(name);
        size_t used = 0;
        // The used length is computed from the model alone as the sum of 4 + N + V. The expected
        // fit is decided apart from UsedLengthAfterSet.
        for (const auto& [n, v] : model.entries) used += 4 + n.size() + v.size();
        size_t after = it != model.entries.end() ? used - it->second.size() + value.size()
                                                 : used + 4 + name.size() + value.size();
        bool fits = after + 2 <= capacity;
        ASSERT_EQ(Set(list, name, value), fits) << step;
        if (fits && it != model.entries.end()) it->second = value;
        if (fits && it == model.entries.end()) model.entries.emplace_back(name, value);
      }
      // Comparing the whole buffer also checks that every byte past the entries was zeroed.
      ASSERT_EQ(list, Encode(model.entries, capacity)) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace vesp::driver
