/*
 * Runs WriteVolumeLayout end to end on image files and judges the result with fsck.fat and mtools.
 * PlainKey leaves every sector in the clear and logs the sector runs it is handed.
 * VolumeImageTarget keeps the volume in the image file and records writes that fall outside it in
 * target.outside as (container offset, bytes). WriteImage derives the geometry, plan and progress
 * total the same way for each test. The progress tests route the sink's plain callback through the
 * global g_log, and the failure tests make the target fail from a chosen write on.
 */
#include "driver_engine/create/fat_layout_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>

#include "driver_engine/create/fat_geometry.h"
#include "driver_engine/create/testing/image_target.h"
#include "driver_engine/create/testing/run_tool.h"
#include "platform/byte_order.h"

namespace vesp::creation {
namespace {

using platform::LoadLe32;
using testing::RunTool;
using testing::TempFolder;
using testing::VolumeImageTarget;

// Leaves sectors in the clear so that outside tools read the volume directly; records
// which sector numbers it was asked to encrypt and when the key was replaced.
class PlainKey : public LayoutKey {
 public:
  bool fresh = true;
  int32_t throwawayStatus = 0;
  // Filled by EncryptSectors in call order; the full-creation test expects the runs to be
  // contiguous from sector 1.
  std::vector<std::pair<uint64_t, uint64_t>> runs;  // (first sector number, count)
  // Stays SIZE_MAX until UseThrowawayKey runs, and then holds how many runs were encrypted under
  // the volume's key.
  size_t runsBeforeThrowaway = SIZE_MAX;

  bool EntropyIsFresh() override { return fresh; }
  int32_t UseThrowawayKey() override {
    runsBeforeThrowaway = runs.size();
    return throwawayStatus;
  }
  // The buffer is left untouched, which keeps the image readable by fsck.fat and mtools.
  void EncryptSectors(uint8_t*, uint64_t first, uint64_t count) override {
    runs.push_back({first, count});
  }
};

struct Written {
  int32_t status;
  BootParameters params;
};

std::vector<uint8_t> HeaderImage() {
  std::vector<uint8_t> header(kHeaderBytes);
  // A nonzero pattern, so the header can be told apart from the zero tail in target.outside.
  for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<uint8_t>(i * 7 + 1);
  return header;
}

Written WriteImage(uint64_t volumeSectors, bool full, VolumeImageTarget& target, PlainKey& key,
                   const ProgressSink& progress = {}) {
  Written w{};
  ComputeFatGeometry(volumeSectors * 512, false, 0xC0FFEE42, w.params);
  // Static, so the pointer stored in the plan stays valid and every call writes the header the
  // full test compares against.
  static const std::vector<uint8_t> header = HeaderImage();
  LayoutPlan plan;
  plan.params = &w.params;
  plan.headerImage = header.data();
  plan.fillDataArea = full;
  // Quick creations count progress over the structure sectors only; full ones count it over every
  // volume sector.
  plan.progressTotal = full ? volumeSectors : QuickLayoutSectorCount(w.params);
  plan.progressStep = ProgressStepFor(plan.progressTotal);
  w.status = WriteVolumeLayout(plan, key, target, progress);
  return w;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path, uint64_t offset, size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> data(bytes);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(bytes));
  return data;
}

void ExpectFsckClean(const std::string& image, const std::string& context) {
  // -n checks without writing, and exit status 0 means fsck.fat found nothing to repair.
  const auto result = RunTool({"fsck.fat", "-n", image});
  EXPECT_EQ(result.exitCode, 0) << context << "\n" << result.output;
}

void ExpectWritableWithMtools(const TempFolder& folder, const std::string& image,
                              const std::string& context) {
  const std::string note = folder.File("note.txt");
  std::ofstream(note) << "a file written into a new volume\n";
  auto copied = RunTool({"mcopy", "-i", image, note, "::/NOTE.TXT"});
  ASSERT_EQ(copied.exitCode, 0) << context << "\n" << copied.output;
  auto made = RunTool({"mmd", "-i", image, "::/Ordner mit langem Namen"});
  ASSERT_EQ(made.exitCode, 0) << context << "\n" << made.output;
  auto typed = RunTool({"mtype", "-i", image, "::/NOTE.TXT"});
  EXPECT_EQ(typed.output, "a file written into a new volume\n") << context;
  ExpectFsckClean(image, context + " after mcopy");
}

TEST(FatLayoutWriter, QuickVolumesOfManySizesPassFsckAndTakeFiles) {
  // Volume sector counts: the smallest container, the edges of every band the original
  // trials misread, the cluster-size steps and the worked cases.
  const uint64_t sizes[] = {97,    128,   375,    376,    377,    718,    719,    4143,    4144,
                            4149,  4154,  4155,   8161,   66073,  66074,  66336,  66598,   66599,
                            66600, 66601, 131071, 262646, 262647, 263159, 263160, 1048576, 8388577};
  TempFolder folder;
  for (uint64_t sectors : sizes) {
    const std::string context = "volume sectors " + std::to_string(sectors);
    const std::string image = folder.File("v.img");
    PlainKey key;
    Written w;
    {
      // The target lives only in this block, so it is gone before the tools open the same image.
      VolumeImageTarget target(image, kHeaderBytes, sectors * 512);
      w = WriteImage(sectors, false, target, key);
    }
    ASSERT_EQ(w.status, 0) << context;
    ExpectFsckClean(image, context);
    ExpectWritableWithMtools(folder, image, context);
  }
}

TEST(FatLayoutWriter, FullVolumesPassFsckAndEndWithTheTail) {
  TempFolder folder;
  for (uint64_t sectors : {97u, 377u, 4153u, 20001u}) {
    const std::string context = "volume sectors " + std::to_string(sectors);
    const std::string image = folder.File("v.img");
    PlainKey key;
    VolumeImageTarget target(image, kHeaderBytes, sectors * 512);
    const Written w = WriteImage(sectors, true, target, key);
    ASSERT_EQ(w.status, 0) << context;
    ExpectFsckClean(image, context);
    // The header goes first, the 20 tail sectors right behind the volume, both in the clear.
    ASSERT_EQ(target.outside.size(), 2u);
    EXPECT_EQ(target.outside[0].first, 0u);
    EXPECT_EQ(target.outside[0].second, HeaderImage());
    EXPECT_EQ(target.outside[1].first, kHeaderBytes + sectors * 512);
    EXPECT_EQ(target.outside[1].second, std::vector<uint8_t>(kTailBytes, 0));
    // Every volume sector was encrypted once, numbered from 1, the data area after the
    // key was replaced.
    uint64_t next = 1;
    // Each run must start where the previous one ended, so a gap or an overlap shows up here.
    for (const auto& [first, count] : key.runs) {
      EXPECT_EQ(first, next);
      next += count;
    }
    EXPECT_EQ(next, sectors + 1) << context;
    ASSERT_NE(key.runsBeforeThrowaway, SIZE_MAX);
    const uint64_t structures = QuickLayoutSectorCount(w.params);
    uint64_t before = 0;
    // The runs encrypted before the rekey must add up to the quick-layout count; for 97 sectors
    // that is 2 * 1 + 32 + 1 = 35, leaving 62 for the data area.
    for (size_t i = 0; i < key.runsBeforeThrowaway; ++i) before += key.runs[i].second;
    EXPECT_EQ(before, structures) << context;
  }
}

TEST(FatLayoutWriter, Fat32ReservedAreaHoldsBootAndFsInfoCopies) {
  TempFolder folder;
  const uint64_t sectors = 8388577;  // a 4 GB container
  const std::string image = folder.File("v.img");
  PlainKey key;
  VolumeImageTarget target(image, kHeaderBytes, sectors * 512);
  const Written w = WriteImage(sectors, false, target, key);
  ASSERT_EQ(w.status, 0);
  const auto area = ReadFileBytes(image, 0, 32 * 512);
  auto sector = [&](int i) {
    return std::vector<uint8_t>(area.begin() + i * 512, area.begin() + (i + 1) * 512);
  };
  EXPECT_EQ(sector(0), sector(6));
  EXPECT_EQ(sector(1), sector(7));
  // The FSInfo free count at offset 488 is the 1046520 clusters less the one that entry 2 marks as
  // the root directory; the next-free hint at 492 is cluster 3.
  EXPECT_EQ(LoadLe32(&area[512 + 488]), 1046519u);
  EXPECT_EQ(LoadLe32(&area[512 + 492]), 3u);
  for (int i : {2, 3, 4, 5, 8, 9, 10, 11}) {
    EXPECT_EQ(area[i * 512 + 510], 0x55) << i;
    EXPECT_EQ(area[i * 512 + 511], 0xAA) << i;
  }
  for (int i = 12; i < 32; ++i) EXPECT_EQ(sector(i), std::vector<uint8_t>(512, 0)) << i;
  // These are boot sector fields: 32 is the 32-bit total sector count, 36 the sectors per FAT, 67
  // the volume serial and 82 the file system type.
  EXPECT_EQ(LoadLe32(&area[32]), 8388577u);
  EXPECT_EQ(LoadLe32(&area[36]), 8192u);
  EXPECT_EQ(LoadLe32(&area[67]), 0xC0FFEE42u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&area[82]), 8), "FAT32   ");
  const auto fat = ReadFileBytes(image, 32 * 512, 12);
  // Entries 0 to 2 as little-endian 32-bit values: entry 0 holds the media byte F8, and entries 1
  // and 2 (the root cluster) hold end-of-chain markers.
  const std::vector<uint8_t> entries = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF,
                                        0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
  EXPECT_EQ(fat, entries);
  // The tail of a quick creation lands right behind the 512 zeroed clusters.
  ASSERT_EQ(target.outside.size(), 1u);
  // The header, one write per started group of 128 among the 20512 structure sectors (161), and
  // the tail: 163 writes.
  EXPECT_EQ(target.writes, 1 + (20512 + 127) / 128 + 1);
}

struct ProgressLog {
  std::vector<std::array<int64_t, 8>> calls;
  int32_t stopAtCall = -1;
};
// The callback is a plain function with no context argument, so SinkFor points this at the running
// test's log; only one sink can record at a time.
ProgressLog* g_log = nullptr;

int32_t RecordProgress(int32_t value, int32_t kind, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                       uint32_t e, uint32_t f) {
  g_log->calls.push_back({value, kind, a, b, c, d, e, f});
  // Returning 1 on the call whose number equals stopAtCall asks the writer to stop; -1 never
  // matches.
  return static_cast<int32_t>(g_log->calls.size()) == g_log->stopAtCall ? 1 : 0;
}

ProgressSink SinkFor(ProgressLog& log) {
  g_log = &log;
  ProgressSink sink;
  sink.callback = RecordProgress;
  // Each report must hand these six values back unchanged as a to f, including both extremes of a
  // 32-bit word.
  const uint32_t values[6] = {0xFFFFFFFF, 0, 0x80000000, 7, 0x12345678, 1};
  std::copy(std::begin(values), std::end(values), sink.passThrough);
  return sink;
}

TEST(FatLayoutWriter, QuickProgressReportsEveryStructureSectorThenOneHundred) {
  TempFolder folder;
  ProgressLog log;
  PlainKey key;
  VolumeImageTarget target(folder.File("v.img"), kHeaderBytes, 8161 * 512);
  const Written w = WriteImage(8161, false, target, key, SinkFor(log));
  ASSERT_EQ(w.status, 0);
  ASSERT_EQ(log.calls.size(), 98u);  // 97 structure sectors and the final report
  for (size_t i = 0; i < log.calls.size(); ++i) {
    const auto& call = log.calls[i];
    // Each of the 97 structure sectors reports ceil(n / 97 * 100) in float, so sector 96 gives
    // 98.97, rounded up to 99, and sector 97 gives 100; the writer's own report of 100 follows.
    const int64_t expected =
        i < 97 ? static_cast<int64_t>(std::ceil(float(i + 1) / 97.0f * 100.0f)) : 100;
    EXPECT_EQ(call[0], expected) << i;
    EXPECT_EQ(call[1], 2);
    EXPECT_EQ(call[2], 0xFFFFFFFF);
    EXPECT_EQ(call[3], 0);
    EXPECT_EQ(call[4], 0x80000000);
    EXPECT_EQ(call[5], 7);
    EXPECT_EQ(call[6], 0x12345678);
    EXPECT_EQ(call[7], 1);
  }
  EXPECT_EQ(log.calls[95][0], 99);
  EXPECT_EQ(log.calls[96][0], 100);
}

TEST(FatLayoutWriter, FullProgressStepsStayWithinOneHundred) {
  TempFolder folder;
  ProgressLog log;
  PlainKey key;
  const uint64_t sectors = 300001;  // progress step 8
  VolumeImageTarget target(folder.File("v.img"), kHeaderBytes, sectors * 512);
  ASSERT_EQ(WriteImage(sectors, true, target, key, SinkFor(log)).status, 0);
  // One report per 8 sectors gives 300001 / 8 = 37500, and a full creation adds no final report of
  // its own.
  EXPECT_EQ(log.calls.size(), sectors / 8);
  int64_t last = 0;
  for (const auto& call : log.calls) {
    EXPECT_GE(call[0], last);
    EXPECT_LE(call[0], 100);
    last = call[0];
  }
  EXPECT_EQ(last, 100);
}

TEST(FatLayoutWriter, CallbackAskingToStopEndsWith100AndDropsTheBatch) {
  TempFolder folder;
  ProgressLog log;
  // The third report asks to stop, so the status is 100 and the structures already queued never
  // reach the target.
  log.stopAtCall = 3;
  PlainKey key;
  VolumeImageTarget target(folder.File("v.img"), kHeaderBytes, 8161 * 512);
  EXPECT_EQ(WriteImage(8161, false, target, key, SinkFor(log)).status, 100);
  EXPECT_EQ(log.calls.size(), 3u);
  EXPECT_EQ(target.writes, 1);  // only the header; no tail, no partial batch
}

TEST(FatLayoutWriter, FailuresAndStaleEntropy) {
  TempFolder folder;
  struct Case {
    const char* what;
    // The index of the first target write that fails, with the header counted as 0; -1 lets every
    // write succeed.
    int64_t failFromWrite;
    bool fresh;
    int32_t throwaway;
    bool full;
    int32_t status;
    int64_t writes;
  };
  // For 97 sectors the 35 quick structure sectors go out in one batch write, so the tail is write
  // 2; a failing rekey ends a full creation after the header, before any volume sector is written,
  // with the key's own status.
  const Case cases[] = {
      {"stale entropy writes nothing", -1, false, 0, false, 7600, 0},
      {"header write fails", 0, true, 0, false, 1, 0},
      {"batch write fails", 1, true, 0, false, 1, 1},
      {"tail write fails", 2, true, 0, false, 1, 2},
      {"rekey fails", -1, true, 7600, true, 7600, 1},
  };
  for (const Case& c : cases) {
    PlainKey key;
    key.fresh = c.fresh;
    key.throwawayStatus = c.throwaway;
    VolumeImageTarget target(folder.File("v.img"), kHeaderBytes, 97 * 512);
    target.failFromWrite = c.failFromWrite;
    EXPECT_EQ(WriteImage(97, c.full, target, key).status, c.status) << c.what;
    EXPECT_EQ(target.writes, c.writes) << c.what;
  }
}

TEST(FatLayoutWriter, HiddenVolumeGoesBehindTheHiddenStart) {
  TempFolder folder;
  const uint64_t sectors = 18432;  // 9216 KB
  // The volume starts at this container offset; containerOffset stays 0, so the header still goes
  // to offset 0 and the writer then seeks to hiddenStart.
  const uint64_t hiddenStart = 1038336;
  const std::string image = folder.File("v.img");
  VolumeImageTarget target(image, hiddenStart, sectors * 512);
  PlainKey key;
  BootParameters params;
  ComputeFatGeometry(sectors * 512, false, 1, params);
  const auto header = HeaderImage();
  LayoutPlan plan;
  plan.params = &params;
  plan.headerImage = header.data();
  plan.hiddenStart = hiddenStart;
  // fillDataArea stays false, as for any hidden volume, and progressStep keeps its default of 1.
  plan.progressTotal = QuickLayoutSectorCount(params);
  ASSERT_EQ(WriteVolumeLayout(plan, key, target, {}), 0);
  ASSERT_GE(target.outside.size(), 1u);
  EXPECT_EQ(target.outside[0].first, 0u);
  ExpectFsckClean(image, "hidden volume");
}

}  // namespace
}  // namespace vesp::creation

namespace vesp::creation {
namespace {

// The oracle sees the fault the geometry fix mends: the FAT sizes the original trials
// choose for these volumes make fsck.fat complain.
TEST(FatLayoutWriter, OriginalFatSizesOfMisreadVolumesFailFsck) {
  TempFolder folder;
  // These are sector counts with the FAT sizes OriginalTrials gives them; at 4153 sectors, 13
  // FAT12 sectors leave the reader 4094 clusters, a FAT16 count.
  const std::pair<uint64_t, uint64_t> cases[] = {{377, 1}, {4153, 13}, {66597, 261}};
  for (const auto& [sectors, originalFatSectors] : cases) {
    BootParameters params;
    ComputeFatGeometry(sectors * 512, false, 1, params);
    ASSERT_GT(params.fatSectors, originalFatSectors);
    // fatAreaSectors is kept at twice fatSectors, as ComputeFatGeometry leaves it.
    params.fatSectors = originalFatSectors;
    params.fatAreaSectors = 2 * originalFatSectors;
    const std::string image = folder.File("v.img");
    {
      VolumeImageTarget target(image, kHeaderBytes, sectors * 512);
      PlainKey key;
      const auto header = HeaderImage();
      LayoutPlan plan;
      plan.params = &params;
      plan.headerImage = header.data();
      plan.progressTotal = QuickLayoutSectorCount(params);
      ASSERT_EQ(WriteVolumeLayout(plan, key, target, {}), 0);
    }
    EXPECT_NE(RunTool({"fsck.fat", "-n", image}).exitCode, 0) << sectors;
  }
}

}  // namespace
}  // namespace vesp::creation
