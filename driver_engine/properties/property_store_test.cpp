// The named-property and contents-block exports against containers from the core's builder
// and hand-made headers, served by the real driver stand-in in a private runtime folder, and
// against a fake driver that fails chosen transfers. The list bytes are compared with an
// encoding made by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/io/header_lock.h"
#include "driver_engine/testing/fake_driver.h"
#include "driver_engine/testing/header_fixtures.h"
#include "driver_engine/testing/test_environment.h"

namespace vesp::driver {
namespace {

using testing::FakeDriver;
using testing::ReadAt;
using testing::Signature;
using testing::TempEnvironment;
using testing::Transfer;
using testing::WriteAt;

const auto* const kSetUp = ::testing::AddGlobalTestEnvironment(new testing::EngineSetUp);

// Bytes of the list inside the 2560-byte property area: the first 512 bytes of the area are the
// header sector, so the list runs from 512 to 2560 bytes into the container.
constexpr size_t kAreaList = 2048;
// Bytes of the extension at the very end of the file; 2048 + 9216 gives the 11264-byte capacity of
// a list that uses it.
constexpr size_t kExtension = 9216;

// Big-endian two-byte length as the list stores it, e.g. 300 gives the bytes 0x01 0x2C; only the
// low 16 bits of n survive.
std::string Be16(size_t n) {
  return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
}

// The list the format describes for these entries, zero-filled to the length.
std::string Encode(const std::vector<std::pair<std::string, std::string>>& entries,
                   size_t length = kAreaList) {
  // Each entry is a name length, the name, a value length and the value, every length big-endian
  // and 16 bits wide.
  std::string body;
  for (const auto& [name, value] : entries)
    body += Be16(name.size()) + name + Be16(value.size()) + value;
  // The list opens with the body's length, so the entry T = abc gives an 8-byte body (00 01 T 00
  // 03 abc) and the list 00 08 followed by it: the 10 bytes checked in the first test.
  std::string all = Be16(body.size()) + body;
  // Padded with zeros to the capacity, to match the zero-filled list the export leaves; a list
  // longer than length would be cut here.
  all.resize(length, '\0');
  return all;
}

// Zero when stat fails, so a test on a missing file sees size 0 rather than an error.
uint64_t SizeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// Calls the offset export with a zero high offset; size goes in and comes out, and sizeOut
// receives what the export left in it, which on 4001 is how far the value went over.
int32_t Set(const std::string& path, const char* name, const std::string& value,
            int32_t* sizeOut = nullptr, uint32_t offset = 0) {
  int32_t size = static_cast<int32_t>(value.size());
  int32_t status =
      TWLSetNamedPropertyWithOffset(path.c_str(), name, value.data(), &size, offset, 0);
  if (sizeOut != nullptr) *sizeOut = size;
  return status;
}

struct Got {
  int32_t status;
  std::string value;
  int32_t size;
};
// The buffer is always 12000 bytes while capacity is only what the export is told, so a small or
// negative capacity tests the export's own check without a real overrun. The export writes the
// value's length back into got.size even on 91, and the value is cut from the buffer only on
// success.
Got Get(const std::string& path, const char* name, int32_t capacity = 12000, uint32_t offset = 0) {
  std::string buffer(12000, '\0');
  Got got{0, {}, capacity};
  got.status =
      TWLGetNamedPropertyWithOffset(path.c_str(), name, buffer.data(), &got.size, offset, 0);
  if (got.status == 0) got.value = buffer.substr(0, static_cast<size_t>(got.size));
  return got;
}

class PropertyStoreTest : public ::testing::Test {
 protected:
  // Built on first use and shared by every container the same test makes, since image_ lives in
  // the fixture.
  std::string Image() {
    if (image_.empty()) image_ = testing::MakeFatImage(env_.root(), "plain.img", 256);
    return image_;
  }

  // Version 6 gets the XTS cipher code and every other version plain AES256; offset places the
  // container that many bytes into the file.
  std::string Container(const std::string& name, int32_t version = 6, uint32_t offset = 0) {
    vesp::testing::ContainerRecipe recipe;
    recipe.version = version;
    recipe.cipherCode = version == 6 ? TWL_CIPHER_AES256_XTS : TWL_CIPHER_AES256;
    recipe.offset = offset;
    const std::string path = env_.Path(name);
    testing::MakeContainerFile(recipe, Image(), path);
    return path;
  }

  // A version-6 signature and zeros: enough header for the property area.
  std::string HandMade(const std::string& name, uint64_t size, char version = '6') {
    const std::string path = env_.Path(name);
    WriteAt(path, 0, Signature(version, 12));
    // Writing one byte at size - 1 stretches the file to exactly size bytes, so the file-size
    // threshold for the extension can be hit to the byte.
    WriteAt(path, size - 1, std::string(1, '\0'));
    return path;
  }

  // The container's list: 512 bytes past its start, after the header sector.
  std::string List(const std::string& path, uint64_t offset = 0) {
    return ReadAt(path, offset + 512, kAreaList);
  }
  // The last 9216 bytes of the file, read whether or not the container has an extension there.
  std::string Tail(const std::string& path) {
    return ReadAt(path, SizeOf(path) - kExtension, kExtension);
  }

  TempEnvironment env_;
  std::string image_;
};

class WithStandIn : public PropertyStoreTest {
 protected:
  void SetUp() override { ASSERT_TRUE(standIn_.running()); }
  testing::StandIn standIn_{env_};
};

TEST_F(WithStandIn, FirstPropertyOfAFreshContainer) {
  const std::string path = Container("fresh.twly");
  const std::string header = ReadAt(path, 0, 512);
  const std::string slots = ReadAt(path, 2560, 3072);
  const std::string tail = Tail(path);
  const uint64_t size = SizeOf(path);

  // An absent name answers 4000 before anything is set.
  EXPECT_EQ(Get(path, "T").status, 4000);
  ASSERT_EQ(Set(path, "T", "abc"), 0);
  EXPECT_EQ(List(path), Encode({{"T", "abc"}}));
  EXPECT_EQ(List(path).substr(0, 10), std::string("\0\x08\0\x01T\0\x03"
                                                  "abc",
                                                  10));

  // Names match regardless of case, and a capacity equal to the value's length is enough; the size
  // comes back as 3.
  Got got = Get(path, "t", 3);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.value, "abc");
  EXPECT_EQ(got.size, 3);
  // One byte short is 91, with the size reporting the 3 bytes needed so a caller can retry with a
  // larger buffer; a negative capacity is also 91.
  Got small = Get(path, "T", 2);
  EXPECT_EQ(small.status, 91);
  EXPECT_EQ(small.size, 3);
  EXPECT_EQ(Get(path, "T", -1).status, 91);

  // Header sector, key slots from 2560 to 5632, extension and file size are all as before: a value
  // that fits the area writes nothing else.
  EXPECT_EQ(ReadAt(path, 0, 512), header);
  EXPECT_EQ(ReadAt(path, 2560, 3072), slots);
  EXPECT_EQ(Tail(path), tail) << "an unchanged extension is not written";
  EXPECT_EQ(SizeOf(path), size);
}

TEST_F(WithStandIn, NamesReplacingAndDeleting) {
  // A version-5 container has no extension, so every entry here lives in the 2048-byte area.
  const std::string path = Container("names.twly", 5);
  ASSERT_EQ(Set(path, "Title", "first"), 0);
  // Setting an existing name in another case replaces the value in place and keeps the first
  // spelling; Titles is a different name, not a prefix match.
  ASSERT_EQ(Set(path, "TITLE", "second"), 0);
  ASSERT_EQ(Set(path, "Titles", "other"), 0);
  ASSERT_EQ(Set(path, "B", "22"), 0);
  EXPECT_EQ(List(path), Encode({{"Title", "second"}, {"Titles", "other"}, {"B", "22"}}));
  ASSERT_EQ(Set(path, "title", "x"), 0);
  EXPECT_EQ(List(path), Encode({{"Title", "x"}, {"Titles", "other"}, {"B", "22"}}));
  EXPECT_EQ(Get(path, "titles").value, "other");

  // Deleting closes the gap so later entries move up; a second delete finds nothing and answers
  // 4000.
  EXPECT_EQ(TWLDeleteNamedProperty(path.c_str(), "titles"), 0);
  EXPECT_EQ(List(path), Encode({{"Title", "x"}, {"B", "22"}}));
  EXPECT_EQ(TWLDeleteNamedProperty(path.c_str(), "titles"), 4000);
  int32_t empty = 0;
  // A null value is accepted when its size is 0, and the empty value reads back with size 0.
  EXPECT_EQ(TWLSetNamedProperty(path.c_str(), "E", nullptr, &empty), 0);
  Got got = Get(path, "e");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.size, 0);
}

// Capacity is 2048 without an extension and 11264 with one; for version 6 the file size decides,
// 15872 bytes being one short of the threshold.
TEST_F(WithStandIn, CapacityWithAndWithoutTheExtension) {
  struct Case {
    const char* what;
    std::string path;
    size_t capacity;
  } cases[] = {
      {"version 5", Container("v5.twly", 5), 2048},
      {"version 4", Container("v4.twly", 4), 2048},
      {"version 6 of 15872 bytes", HandMade("short.bin", 15872), 2048},
      {"version 6 of 15873 bytes", HandMade("long.bin", 15873), 11264},
      {"version 6 container", Container("v6.twly"), 11264},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t size = SizeOf(c.path);
    const std::string tail = Tail(c.path);
    // The largest value for the one-byte name N: capacity minus 2 for the used length and 5 for
    // both length fields and the name, e.g. 2048 - 7 = 2041.
    const size_t fits = c.capacity - 2 - 5;
    int32_t over = -1;
    EXPECT_EQ(Set(c.path, "N", std::string(fits + 1, 'v'), &over), 4001);
    EXPECT_EQ(over, 0) << "U' - capacity + 1";
    // The amount over grows with the value: with capacity 2048, a 100000-byte value reports 100005
    // - 2048 + 1 = 97958.
    EXPECT_EQ(Set(c.path, "N", std::string(100000, 'v'), &over), 4001);
    EXPECT_EQ(over, static_cast<int32_t>(100005 - c.capacity + 1));
    int32_t huge = -1;
    EXPECT_EQ(TWLSetNamedProperty(c.path.c_str(), "N", "v", &huge), 4001) << "4 GiB - 1 bytes";
    // The report for a size of -1 is clamped to INT32_MAX.
    EXPECT_EQ(huge, INT32_MAX);
    // None of the refused sets wrote anything.
    EXPECT_EQ(List(c.path), std::string(kAreaList, '\0'));

    const std::string value(fits, 'v');
    ASSERT_EQ(Set(c.path, "N", value), 0);
    // Encoded to the full capacity, its first 2048 bytes must be in the area and, with an
    // extension, the rest in the file's last 9216 bytes.
    std::string whole = Encode({{"N", value}}, c.capacity);
    EXPECT_EQ(List(c.path), whole.substr(0, kAreaList));
    if (c.capacity > kAreaList) {
      EXPECT_EQ(Tail(c.path), whole.substr(kAreaList)) << "the list goes on at the file's end";
    } else {
      EXPECT_EQ(Tail(c.path), tail);
    }
    EXPECT_EQ(Get(c.path, "n").value, value);
    // Neither branch grows the file.
    EXPECT_EQ(SizeOf(c.path), size);

    // Deleting the only entry zeroes the area list and, with an extension, every extension byte as
    // well.
    ASSERT_EQ(TWLDeleteNamedProperty(c.path.c_str(), "N"), 0);
    EXPECT_EQ(List(c.path), std::string(kAreaList, '\0'));
    if (c.capacity > kAreaList) {
      EXPECT_EQ(Tail(c.path), std::string(kExtension, '\0'));
    }
  }
}

// A 3000-byte name needs 2 + 3000 + 2 + 1 = 3005 body bytes, more than the 2046 a version-5 area
// holds, but fits the version-6 list that runs on into the extension.
TEST_F(WithStandIn, LongNames) {
  const std::string name(3000, 'n');
  const std::string small = Container("small.twly", 5);
  EXPECT_EQ(Set(small, name.c_str(), "v"), 4001);
  const std::string large = Container("large.twly");
  ASSERT_EQ(Set(large, name.c_str(), "v"), 0);
  EXPECT_EQ(Get(large, name.c_str()).value, "v");
  // An entry after the long one is still found, so the walk crosses the area's end.
  ASSERT_EQ(Set(large, "after", "w"), 0);
  EXPECT_EQ(Get(large, "AFTER").value, "w");
}

// Contents blocks are 512-byte pieces numbered from 1: block n starts 512 * n bytes into the
// container, so block 1 is the list's first 512 bytes and block 3 is at 1536.
TEST_F(WithStandIn, ContentsBlocksAreTheListBytes) {
  const std::string path = Container("contents.twly");
  // A raw list of used length 6 holding K = v; written as block 1 it is then found by name.
  const std::string list("\0\x06\0\x01K\0\x01v", 8);
  ASSERT_EQ(TWLSetContainerContents(path.c_str(), list.data(), 8, 1), 0);
  EXPECT_EQ(Get(path, "k").value, "v");

  std::string block(512, 'c');
  ASSERT_EQ(TWLSetContainerContents(path.c_str(), block.data(), 512, 3), 0);
  // A shorter write changes only its own bytes and leaves the rest of the block.
  ASSERT_EQ(TWLSetContainerContents(path.c_str(), "dddd", 4, 3), 0);
  EXPECT_EQ(ReadAt(path, 1536, 512), "dddd" + std::string(508, 'c'));
  std::string read(512, '\0');
  ASSERT_EQ(TWLGetContainerContents(path.c_str(), read.data(), 512, 3), 0);
  EXPECT_EQ(read, "dddd" + std::string(508, 'c'));
  ASSERT_EQ(TWLGetContainerContents(path.c_str(), read.data(), 8, 1), 0);
  EXPECT_EQ(read.substr(0, 8), list);

  // Every refused call below must leave the first 5632 bytes, header sector, list and key slots,
  // as they were.
  const std::string before = ReadAt(path, 0, 5632);
  struct Case {
    const char* what;
    int32_t status;
    int32_t expected;
  } cases[] = {
      {"block 0", TWLGetContainerContents(path.c_str(), read.data(), 1, 0), 92},
      {"block 5", TWLSetContainerContents(path.c_str(), read.data(), 1, 5), 92},
      {"block 5 without a buffer", TWLGetContainerContents(path.c_str(), nullptr, 1, 5), 92},
      {"no buffer", TWLGetContainerContents(path.c_str(), nullptr, 1, 1), 90},
      {"no source", TWLSetContainerContents(path.c_str(), nullptr, 1, 1), 90},
      {"size 0", TWLGetContainerContents(path.c_str(), read.data(), 0, 1), 91},
      {"size 513", TWLSetContainerContents(path.c_str(), block.data(), 513, 1), 91},
  };
  // Only blocks 1 to 4 are accepted, and sizes must be 1 to 512; the block is checked before the
  // buffer, so block 5 without a buffer is 92 and not 90.
  for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  EXPECT_EQ(ReadAt(path, 0, 5632), before);
}

TEST_F(WithStandIn, HeadersThePropertiesDoNotServe) {
  const std::string v2 = Container("v2.twl", 2);
  const std::string junk = env_.Path("junk.bin");
  WriteAt(junk, 0, std::string(20000, 'j'));
  for (const std::string& path : {v2, junk}) {
    // A version-2 container answers 2002 and bytes without a signature answer 4, for every export
    // alike, and neither file is written.
    const int32_t expected = path == v2 ? 2002 : 4;
    const std::string before = ReadAt(path, 0, 20000);
    std::string buffer(512, '\0');
    int32_t size = 1;
    EXPECT_EQ(TWLGetNamedProperty(path.c_str(), "a", buffer.data(), &size), expected);
    EXPECT_EQ(TWLSetNamedProperty(path.c_str(), "a", "b", &size), expected);
    EXPECT_EQ(TWLDeleteNamedProperty(path.c_str(), "a"), expected);
    EXPECT_EQ(TWLClearAllNamedProperties(path.c_str()), expected);
    EXPECT_EQ(TWLGetContainerContents(path.c_str(), buffer.data(), 512, 1), expected);
    EXPECT_EQ(TWLSetContainerContents(path.c_str(), buffer.data(), 512, 1), expected);
    EXPECT_EQ(ReadAt(path, 0, 20000), before);
  }
}

// A missing file or unknown device name is 6 and bad arguments are 90; a null value with size 1 is
// refused, unlike the null value with size 0 accepted earlier, and the list stays zero throughout.
TEST_F(WithStandIn, ArgumentsAndTargets) {
  const std::string path = Container("args.twly");
  std::string buffer(16, '\0');
  int32_t size = 1;
  const std::string longPath = "/tmp/" + std::string(300, 'd');
  struct Case {
    const char* what;
    int32_t status;
    int32_t expected;
  } cases[] = {
      {"null path", TWLGetNamedProperty(nullptr, "a", buffer.data(), &size), 90},
      {"too long a path", TWLClearAllNamedProperties(longPath.c_str()), 90},
      {"missing file", TWLGetNamedProperty(env_.Path("none").c_str(), "a", buffer.data(), &size),
       6},
      {"missing device", TWLClearAllNamedProperties("\\Device\\Harddisk7\\Partition1"), 6},
      {"null name", TWLSetNamedProperty(path.c_str(), nullptr, "b", &size), 90},
      {"empty name", TWLSetNamedProperty(path.c_str(), "", "b", &size), 90},
      {"empty name to get", TWLGetNamedProperty(path.c_str(), "", buffer.data(), &size), 90},
      {"empty name to delete", TWLDeleteNamedProperty(path.c_str(), ""), 90},
      {"null size", TWLSetNamedProperty(path.c_str(), "a", "b", nullptr), 90},
      {"null size to get", TWLGetNamedProperty(path.c_str(), "a", buffer.data(), nullptr), 90},
      {"null value", TWLSetNamedProperty(path.c_str(), "a", nullptr, &size), 90},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  EXPECT_EQ(List(path), std::string(kAreaList, '\0'));
}

// The offset names where the container starts; read from offset 0 the same file has no signature
// and answers 4, and the 200 bytes before the container stay as they were.
TEST_F(WithStandIn, ContainerAtAnOffset) {
  const std::string path = Container("offset.bin", 6, 200);
  const std::string filler = ReadAt(path, 0, 200);
  ASSERT_EQ(Set(path, "where", "here", nullptr, 200), 0);
  EXPECT_EQ(List(path, 200), Encode({{"where", "here"}}));
  EXPECT_EQ(Get(path, "WHERE", 100, 200).value, "here");
  EXPECT_EQ(Get(path, "where").status, 4) << "no signature at 0";
  EXPECT_EQ(ReadAt(path, 0, 200), filler);
  EXPECT_EQ(TWLClearAllNamedPropertiesWithOffset(path.c_str(), 200, 0), 0);
  EXPECT_EQ(List(path, 200), std::string(kAreaList, '\0'));
}

TEST_F(WithStandIn, ContainerDeviceNamedThroughTheDeviceMap) {
  const std::string path = Container("device.img");
  WriteAt(env_.devicesPath(), 0, "device\t\\Device\\Harddisk3\\Partition1\t" + path + "\n");
  const char* device = "\\Device\\Harddisk3\\Partition1";
  ASSERT_EQ(Set(device, "label", std::string(3000, 'l')), 0);
  EXPECT_EQ(Get(device, "LABEL").value, std::string(3000, 'l'));
  std::string whole = Encode({{"label", std::string(3000, 'l')}}, 11264);
  EXPECT_EQ(List(path), whole.substr(0, kAreaList));
  EXPECT_EQ(Tail(path), whole.substr(kAreaList)) << "the extension by the device's size";
  EXPECT_EQ(TWLClearAllNamedProperties(device), 0);
  EXPECT_EQ(Tail(path), std::string(kExtension, '\0'));
}

TEST_F(WithStandIn, FileEndInsideTheContainersHeaderIsNoExtension) {
  // A container at 10000 in a file of 20000 bytes: the last 9216 bytes begin at 10784,
  // inside its key slots.
  const std::string path = env_.Path("inner.bin");
  WriteAt(path, 0, std::string(20000, 'k'));
  WriteAt(path, 10000, Signature('6', 12));
  WriteAt(path, 10512, std::string(kAreaList, '\0'));
  const std::string before = ReadAt(path, 0, 20000);
  // With no extension, the 3000-byte value cannot fit the 2048-byte area and is refused.
  EXPECT_EQ(Set(path, "big", std::string(3000, 'b'), nullptr, 10000), 4001);
  ASSERT_EQ(Set(path, "small", "s", nullptr, 10000), 0);
  // 12560 = 10000 + 2560 is the area's end; every byte after it, including the last 9216, stays.
  EXPECT_EQ(ReadAt(path, 12560, 20000 - 12560), before.substr(12560)) << "the key slots stay";
  // Deleting the only entry returns the list to the zeros written at 10512, so the whole file
  // matches again.
  EXPECT_EQ(TWLDeleteNamedPropertyWithOffset(path.c_str(), "small", 10000, 0), 0);
  EXPECT_EQ(ReadAt(path, 0, 20000), before);
}

TEST_F(WithStandIn, DamagedListsAreNeverWrittenOver) {
  const std::string path = Container("damaged.twly");
  // A used length of 65535 and one good entry, then zeros.
  WriteAt(path, 512, Be16(0xFFFF) + Be16(1) + "A" + Be16(2) + "ok");
  const std::string before = ReadAt(path, 0, static_cast<size_t>(SizeOf(path)));
  // A used length beyond any capacity still lets lookups walk the entries, but each change is
  // 4001, a delete of a missing name is 4000, and the file is left byte for byte.
  EXPECT_EQ(Get(path, "a").value, "ok");
  EXPECT_EQ(Get(path, "b").status, 4000);
  EXPECT_EQ(Set(path, "b", "new"), 4001);
  EXPECT_EQ(Set(path, "A", "new"), 4001);
  EXPECT_EQ(TWLDeleteNamedProperty(path.c_str(), "A"), 4001);
  EXPECT_EQ(TWLDeleteNamedProperty(path.c_str(), "Z"), 4000);
  EXPECT_EQ(ReadAt(path, 0, static_cast<size_t>(SizeOf(path))), before);

  // An empty name written through a contents block ends every walk.
  const std::string zeroName = Be16(12) + Be16(1) + "A" + Be16(1) + "1" + Be16(0) + Be16(1) + "z";
  ASSERT_EQ(TWLSetContainerContents(path.c_str(), zeroName.data(),
                                    static_cast<int32_t>(zeroName.size()), 1),
            0);
  // With the walk stopped at the empty name, the entry before it is still found while a new set is
  // refused.
  EXPECT_EQ(Get(path, "a").value, "1");
  EXPECT_EQ(Set(path, "c", "3"), 4001);

  // Clearing succeeds on the damaged list and leaves a zero list that takes new sets.
  ASSERT_EQ(TWLClearAllNamedProperties(path.c_str()), 0);
  EXPECT_EQ(List(path), std::string(kAreaList, '\0'));
  ASSERT_EQ(Set(path, "c", "3"), 0);
  EXPECT_EQ(Get(path, "C").value, "3");
}

TEST_F(WithStandIn, AnotherWritersLockKeepsTheListAsItIs) {
  const std::string path = Container("held.twly");
  ASSERT_EQ(Set(path, "a", "1"), 0);
  // Another holder's shared lock still allows reads but makes sets and clears wait 100 ms and
  // answer 6060; an exclusive holder blocks reads too. The wait is set back to 10000 ms
  // afterwards.
  SetHeaderLockWaitMs(100);
  {
    HeaderLock reader;
    ASSERT_EQ(reader.Acquire(path.c_str(), HeaderLock::Mode::kShared), HeaderLock::Result::kLocked);
    EXPECT_EQ(Get(path, "a").value, "1");
    EXPECT_EQ(Set(path, "b", "2"), 6060);
    EXPECT_EQ(TWLClearAllNamedProperties(path.c_str()), 6060);
  }
  {
    HeaderLock writer;
    ASSERT_EQ(writer.Acquire(path.c_str(), HeaderLock::Mode::kExclusive),
              HeaderLock::Result::kLocked);
    EXPECT_EQ(Get(path, "a").status, 6060);
  }
  SetHeaderLockWaitMs(10000);
  EXPECT_EQ(List(path), Encode({{"a", "1"}}));
}

// Through a fake driver: the transfers themselves and their failures.
class WithFakeDriver : public PropertyStoreTest {
 protected:
  // Serves files normally and fails a transfer when fails returns true; every write transfer,
  // failed or not, is counted in writes_.
  FakeDriver::Script Failing(std::function<bool(const Transfer&)> fails) {
    return testing::ServeFiles([this, fails](const Transfer& t) {
      if (t.operation == protocol::kOperationWrite) ++writes_;
      return fails(t);
    });
  }
  std::atomic<int> writes_{0};
};

TEST_F(WithFakeDriver, ClearAllWritesTheAreaAndTheExtensionOnly) {
  const std::string path = Container("clear.twly", 6, 100);
  FakeDriver fake(Failing([](const Transfer&) { return false; }));
  ASSERT_TRUE(fake.listening());
  // A 4000-byte value puts list bytes in the extension, so the clear below must write both.
  ASSERT_EQ(Set(path, "long", std::string(4000, 'l'), nullptr, 100), 0);
  const uint64_t size = SizeOf(path);
  const std::string header = ReadAt(path, 0, 612);
  const size_t before = fake.Requests().size();
  ASSERT_EQ(TWLClearAllNamedPropertiesWithOffset(path.c_str(), 100, 0), 0);
  auto requests = fake.Requests();
  uint64_t areaWrites = 0;
  std::vector<uint64_t> sectorWrites;
  for (size_t i = before; i < requests.size(); ++i) {
    const auto& request = requests[i];
    if (request.controlCode == protocol::kIoctlFile) {
      protocol::FileRequest record{};
      std::memcpy(&record, request.input.data(), sizeof record);
      if (record.operation == protocol::kOperationWrite) {
        ++areaWrites;
        EXPECT_EQ(record.length, 2560u);
        EXPECT_EQ(record.offsetLow, 100u);
      }
    } else if (request.controlCode == protocol::kIoctlSector) {
      protocol::SectorRequest record{};
      std::memcpy(&record, request.input.data(), sizeof record);
      if (record.operation == protocol::kOperationWrite) sectorWrites.push_back(record.offsetLow);
    }
  }
  // One 2560-byte area write at the container's offset 100, then the extension as 18 sector writes
  // of 512 bytes (18 * 512 = 9216) in order from size - 9216.
  EXPECT_EQ(areaWrites, 1u);
  ASSERT_EQ(sectorWrites.size(), 18u);
  for (size_t i = 0; i < sectorWrites.size(); ++i) {
    EXPECT_EQ(sectorWrites[i], size - kExtension + 512 * i);
  }
  EXPECT_EQ(SizeOf(path), size);
  // 612 = 100 + 512: the bytes before the container and its header sector are untouched.
  EXPECT_EQ(ReadAt(path, 0, 612), header);
  EXPECT_EQ(List(path, 100), std::string(kAreaList, '\0'));
  EXPECT_EQ(Tail(path), std::string(kExtension, '\0'));
}

TEST_F(WithFakeDriver, UnreadableExtensionKeepsEveryWriteOut) {
  const std::string path = Container("noext.twly");
  {
    FakeDriver fake(Failing([](const Transfer&) { return false; }));
    ASSERT_TRUE(fake.listening());
    ASSERT_EQ(Set(path, "area", "a"), 0);
    ASSERT_EQ(Set(path, "tail", std::string(3000, 't')), 0);
  }
  const std::string before = ReadAt(path, 0, static_cast<size_t>(SizeOf(path)));
  // Once sector reads fail the extension cannot be read: lookups use the 2048-byte area alone, and
  // set, delete and clear answer 6060 without a single write, so the extension's entries survive.
  FakeDriver fake(Failing([](const Transfer& t) {
    return t.controlCode == protocol::kIoctlSector && t.operation == protocol::kOperationRead;
  }));
  ASSERT_TRUE(fake.listening());
  writes_ = 0;
  EXPECT_EQ(Get(path, "area").value, "a") << "the area alone is still read";
  EXPECT_EQ(Get(path, "tail").status, 4000) << "the list ends at 2048 bytes";
  EXPECT_EQ(Set(path, "new", "n"), 6060);
  EXPECT_EQ(TWLDeleteNamedProperty(path.c_str(), "area"), 6060);
  EXPECT_EQ(TWLClearAllNamedProperties(path.c_str()), 6060);
  EXPECT_EQ(writes_, 0);
  EXPECT_EQ(ReadAt(path, 0, static_cast<size_t>(SizeOf(path))), before);
}

TEST_F(WithFakeDriver, FailedWritesAre6061) {
  const std::string path = Container("nowrite.twly");
  {
    // Failing file writes makes set, clear and contents writes 6061.
    FakeDriver fake(Failing([](const Transfer& t) {
      return t.controlCode == protocol::kIoctlFile && t.operation == protocol::kOperationWrite;
    }));
    ASSERT_TRUE(fake.listening());
    EXPECT_EQ(Set(path, "a", "1"), 6061);
    EXPECT_EQ(TWLClearAllNamedProperties(path.c_str()), 6061);
    EXPECT_EQ(TWLSetContainerContents(path.c_str(), "x", 1, 2), 6061);
  }
  // With only sector writes failing, a set that fits the area succeeds, while a set reaching the
  // extension and a clear, which writes the extension too, answer 6061.
  FakeDriver fake(Failing([](const Transfer& t) {
    return t.controlCode == protocol::kIoctlSector && t.operation == protocol::kOperationWrite;
  }));
  ASSERT_TRUE(fake.listening());
  EXPECT_EQ(Set(path, "small", "fits the area"), 0) << "nothing to write at the end";
  EXPECT_EQ(Set(path, "big", std::string(3000, 'b')), 6061);
  EXPECT_EQ(TWLClearAllNamedProperties(path.c_str()), 6061);
}

// With no driver listening, a set on a host file and a clear on a device name both answer 17.
TEST(PropertiesWithoutDriver, AnswerTheLinkStatus) {
  TempEnvironment env;
  const std::string path = env.Path("plain.bin");
  WriteAt(path, 0, Signature('6', 12) + std::string(20000, '\0'));
  int32_t size = 1;
  EXPECT_EQ(TWLSetNamedProperty(path.c_str(), "a", "b", &size), 17);
  EXPECT_EQ(TWLClearAllNamedProperties("\\Device\\Harddisk1\\Partition1"), 17);
}

}  // namespace
}  // namespace vesp::driver
