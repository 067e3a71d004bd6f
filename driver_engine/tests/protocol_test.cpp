// Record paths, the device map and the record table of the driver protocol.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "driver_engine/protocol/device_map.h"
#include "driver_engine/protocol/driver_protocol.h"
#include "driver_engine/protocol/record_path.h"

namespace vesp::driver {
namespace {

using namespace protocol;

TEST(RecordPath, EncodesUtf16LittleEndianWithTerminator) {
  uint8_t field[kPathBytes];
  ASSERT_TRUE(EncodeRecordPath("/tmp/Größe.twly", field));
  // ö and ß take two UTF-8 bytes each but one 16-bit unit, so they appear as 0xF6,0 and 0xDF,0.
  // The 15 characters fill 30 bytes and the two-byte terminator makes 32.
  const uint8_t expected[] = {'/',  0, 't', 0, 'm', 0, 'p', 0, '/', 0, 'G', 0, 'r', 0, 0xF6, 0,
                              0xDF, 0, 'e', 0, '.', 0, 't', 0, 'w', 0, 'l', 0, 'y', 0, 0,    0};
  EXPECT_EQ(std::memcmp(field, expected, sizeof expected), 0);
  EXPECT_EQ(DecodeRecordPath(field), "/tmp/Größe.twly");
}

TEST(RecordPath, FillsTheFieldToTheLastCharacterButNeverCutsShort) {
  uint8_t field[kPathBytes];
  // 259 units plus the terminator fill the field. The last 'a' lands at byte 516 and the
  // terminator at 518. One character more is refused rather than cut short.
  std::string longest(259, 'a');
  ASSERT_TRUE(EncodeRecordPath(longest, field));
  EXPECT_EQ(field[2 * 258], 'a');
  EXPECT_EQ(field[2 * 259], 0);
  EXPECT_EQ(DecodeRecordPath(field), longest);
  EXPECT_FALSE(EncodeRecordPath(std::string(260, 'a'), field));
  // A character outside the basic plane takes two units.
  EXPECT_FALSE(EncodeRecordPath(std::string(258, 'a') + "\xF0\x9F\x98\x80", field));
  // The four-byte UTF-8 character becomes a pair of units. With 258 letters that makes 260 units
  // and is refused, while 257 letters make 259 units and fit.
  EXPECT_TRUE(EncodeRecordPath(std::string(257, 'a') + "\xF0\x9F\x98\x80", field));
  // The loop returns at the first nonzero byte, so reaching its end means the accepted encode
  // wrote nothing into the field.
  for (uint8_t byte : field) {
    if (byte != 0) return;
  }
  ADD_FAILURE() << "the last good path left the field empty";
}

TEST(RecordPath, RefusesTextThatIsNotValid) {
  uint8_t field[kPathBytes];
  // The literal is split so that \xFF does not take the following b as one more hex digit.
  const char* invalid[] = {"\xC3",
                           ("a\xFF"
                            "b"),
                           "\xED\xA0\x80", "\xC0\xAF"};
  for (const char* text : invalid) EXPECT_FALSE(EncodeRecordPath(text, field)) << text;
  // A field without a terminator and a lone surrogate do not decode.
  std::memset(field, 'a', sizeof field);
  EXPECT_FALSE(DecodeRecordPath(field));
  std::memset(field, 0, sizeof field);
  // This is the unit 0xD800 in little-endian order: a high surrogate with the terminator right
  // behind it.
  field[0] = 0x00;
  field[1] = 0xD8;
  EXPECT_FALSE(DecodeRecordPath(field));
}

TEST(ProtocolRecords, EachCodeCarriesItsRecord) {
  struct Case {
    uint32_t code;
    int64_t size;
  } cases[] = {{0x72000, 673}, {0x72004, 13524}, {0x72008, 12},   {0x72010, 6180}, {0x72014, 4},
               {0x72018, 0},   {0x72094, 542},   {0x72098, 1040}, {0x7209C, 4},    {0x720C0, 1060},
               {0x73FE8, 524}, {0x7200C, -1},    {0x72100, 532},  {0x72104, 536}};
  // std::hex prints a failing code in the same form as the table.
  for (const Case& c : cases) EXPECT_EQ(RecordSizeOf(c.code), c.size) << std::hex << c.code;
}

TEST(DeviceMapFile, ParsesDevicesLinksAndAliases) {
  DeviceMap map = DeviceMap::Parse(
      "# comment\n"
      "device\t\\Device\\Harddisk0\\Partition0\t/img/disk.img\tremovable\n"
      "device\t\\Device\\HarddiskVolume1\t/img/part1.img\ttype=0x0C\tspecial\n"
      "device\t\\Device\\Relative\timg/relative.img\n"
      "device\t\\Device\\BadOption\t/img/x.img\tcolour=red\n"
      "link\t\\Device\\Harddisk0\\Partition1\t\\Device\\HarddiskVolume1\n"
      "link\t\\DosDevices\\E:\t\\Device\\HarddiskVolume1\n"
      "alias\tTWLformat9\t\\Device\\Harddisk0\\Partition1\n"
      "link\t\\Device\\Loop\t\\Device\\Loop\n"
      "garbage line\n");
  // Only two of the four device lines count: the relative host path and the unknown option drop
  // theirs. Links, the alias, the comment and the garbage line add no device.
  ASSERT_EQ(map.devices().size(), 2u);
  // Names match whatever their case.
  const DeviceEntry* disk = map.FindDevice("\\device\\HARDDISK0\\partition0");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->hostPath, "/img/disk.img");
  EXPECT_TRUE(disk->removable);
  // The alias resolves through the Partition1 link to HarddiskVolume1, so it reaches that device's
  // entry.
  const DeviceEntry* partition = map.FindDevice("TWLformat9");
  ASSERT_NE(partition, nullptr);
  EXPECT_EQ(partition->hostPath, "/img/part1.img");
  EXPECT_EQ(partition->partitionType, 0x0C);
  EXPECT_TRUE(partition->special);
  EXPECT_EQ(map.LinkTarget("\\DosDevices\\e:"), "\\Device\\HarddiskVolume1");
  EXPECT_EQ(map.FindDevice("\\Device\\Relative"), nullptr);
  EXPECT_EQ(map.FindDevice("\\Device\\BadOption"), nullptr);
  EXPECT_EQ(map.FindDevice("\\Device\\Loop"), nullptr) << "a link loop ends";
  // A round trip through Serialise keeps the alias and the partition type, and RemoveAlias ignores
  // case as well.
  DeviceMap again = DeviceMap::Parse(map.Serialise());
  ASSERT_NE(again.FindDevice("TWLformat9"), nullptr);
  EXPECT_EQ(again.FindDevice("TWLformat9")->partitionType, 0x0C);
  EXPECT_TRUE(again.RemoveAlias("twlformat9"));
  EXPECT_EQ(again.FindDevice("TWLformat9"), nullptr);
}

}  // namespace
}  // namespace vesp::driver
