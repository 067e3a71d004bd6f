// mkntfs's own output (as it prints it for a full format of an image file) read in pieces
// of every size.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "driver_engine/ntfs/mkntfs_output.h"

namespace vesp::ntfs {
namespace {

using Events = std::vector<std::pair<int32_t, int32_t>>;

// Each percentage step is four backspaces and then the number right-aligned in three places with
// '%'. For example, p = 7 appends "\b\b\b\b  7%". The text shows 0% twice, once after the heading
// and once more here, yet the test below expects 0 only once.
std::string FullFormatOutput() {
  std::string text =
      "t.img is not a block device.\nmkntfs forced anyway.\n"
      "Cluster size has been automatically set to 4096 bytes.\n"
      "Initializing device with zeroes:   0%";
  text += "\b\b\b\b  0%";
  for (int p = 1; p <= 99; ++p) {
    char step[16];
    std::snprintf(step, sizeof step, "\b\b\b\b%3d%%", p);
    text += step;
  }
  text +=
      "\b\b\b\b100% - Done.\nCreating NTFS volume structures.\n"
      "mkntfs completed successfully. Have a nice day.\n";
  return text;
}

// Feeds text to one MkntfsOutput in pieces of `piece` bytes, the last one shorter, and records
// every notification in order. The sink answers false once `stopAfter` notifications are recorded;
// a negative `stopAfter` never stops. For example, with stopAfter 1 the first notification makes
// seen.size() 1, 1 < 1 is false, and the reader stops.
Events Read(const std::string& text, size_t piece, int stopAfter = -1) {
  Events seen;
  MkntfsOutput reader([&](FormatCommand command, int32_t value) {
    seen.emplace_back(command, value);
    return stopAfter < 0 || static_cast<int>(seen.size()) < stopAfter;
  });
  // The loop ends at the first false from Feed, so no bytes are fed after the sink asks to stop.
  for (size_t at = 0; at < text.size(); at += piece) {
    if (!reader.Feed(text.data() + at, std::min(piece, text.size() - at))) break;
  }
  return seen;
}

TEST(MkntfsOutput, FullFormatGivesEveryPercentageThenTheStructures) {
  Events expected;
  for (int p = 0; p <= 100; ++p) expected.emplace_back(kFormatProgress, p);
  expected.emplace_back(kFormatStructureDone, 0);
  expected.emplace_back(kFormatStructureProgress, 0);
  expected.emplace_back(kFormatStructureDone, 0);
  // A piece of 1 splits every backspace run and number across calls, 3 splits them unevenly, and
  // 4096 holds the whole text in one call. The notifications must be the same for each size.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}}) {
    EXPECT_EQ(Read(FullFormatOutput(), piece), expected) << piece;
  }
}

TEST(MkntfsOutput, QuickFormatAndNoiseGiveOnlyTheStructures) {
  const std::string text =
      "Cluster size has been automatically set to 4096 bytes.\n"
      "Windows will not be able to boot from this device.\n"
      "Creating NTFS volume structures.\n50% of nothing\n"
      "mkntfs completed successfully. Have a nice day.\n";
  // The "50%" that comes after the structures line yields no progress, because no zeroing pass was
  // announced.
  EXPECT_EQ(Read(text, 5), (Events{{kFormatStructureProgress, 0}, {kFormatStructureDone, 0}}));
}

TEST(MkntfsOutput, AStopEndsTheNotifications) {
  // Stopping after one notification leaves only the first percentage, though the pieces of 2 bytes
  // go on through the rest of the text.
  EXPECT_EQ(Read(FullFormatOutput(), 2, 1), (Events{{kFormatProgress, 0}}));
}

}  // namespace
}  // namespace vesp::ntfs
