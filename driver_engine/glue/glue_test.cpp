// Gluing against the real stand-in: the glued file byte for byte, opened by the
// driverless engine through its trailer and found by the core's locator and the engine's
// detection; the fill, the progress, cancel, every refusal (a target that is the front or
// back file among them) and failed reads, writes and syncs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "crypto_core/format/container_locator.h"
#include "driver_engine/glue/glue_job.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/testing/fake_driver.h"
#include "driver_engine/testing/file_ops_fixtures.h"
#include "driver_engine/testing/raw_engine_client.h"
#include "driver_engine/testing/test_environment.h"

namespace vesp::driver {
namespace {

using testing::FaultyTransfer;
using testing::FileBytes;
using testing::ProgressLog;
using testing::RawEngine;
using testing::ReadAt;
using testing::StandIn;
using testing::TempEnvironment;
using testing::WriteAt;

// gtest takes ownership of the environment; the pointer is kept only so the registration runs
// during static initialisation.
const auto* const kProcess = ::testing::AddGlobalTestEnvironment(new testing::EngineProcess);

// The same seed gives the same bytes: MakeFront seeds with the length, so fronts of equal length
// are identical and a failing case can be rebuilt exactly.
std::string RandomBytes(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// Serves LocateContainer from a copy of the whole file taken at construction; ReadAt returns a
// short count at the end and 0 at or past it.
class FileReader : public crypto::ContainerByteReader {
 public:
  explicit FileReader(const std::string& path) : bytes_(FileBytes(path)) {}
  bool Length(uint64_t* length) override {
    *length = bytes_.size();
    return true;
  }
  size_t ReadAt(uint64_t offset, void* buffer, size_t length) override {
    if (offset >= bytes_.size()) return 0;
    const size_t n = std::min<size_t>(length, bytes_.size() - offset);
    std::memcpy(buffer, bytes_.data() + offset, n);
    return n;
  }

 private:
  std::string bytes_;
};

class Glue : public ::testing::Test {
 protected:
  void SetUp() override { ProgressLog::Reset(); }

  TempEnvironment env;
  StandIn standIn{env};

  // EXPECT rather than ASSERT, so a failed create still returns the path and the later checks show
  // what went wrong; the 2048 KB default gives the 2 MB container that the progress counts rely
  // on.
  std::string MakeContainer(const std::string& name, uint64_t sizeKB = 2048) {
    const std::string path = env.Path(name);
    EXPECT_EQ(CreateNewVolumeQuickDetached(path.c_str(), "pw", &sizeKB, nullptr,
                                           TWL_CIPHER_AES256_XTS, 0, 0, 0, 0, 0, 0),
              0);
    return path;
  }
  std::string MakeFront(const std::string& name, size_t length) {
    const std::string path = env.Path(name);
    WriteAt(path, 0, RandomBytes(length, static_cast<uint32_t>(length)));
    return path;
  }
  int32_t GlueFiles(const std::string& front, const std::string& back, const std::string& target,
                    FileTransfer& io = FileTransfer::Direct()) {
    // Pass values 1 to 6 travel with every progress call; the progress test checks that the
    // fourth, 4, arrives each time.
    ProgressSink progress{&ProgressLog::Callback, {1, 2, 3, 4, 5, 6}};
    GlueJob job(progress, io);
    return job.GlueContainer(front.c_str(), back.c_str(), target.c_str());
  }
};

TEST_F(Glue, GluedFileOpensInTheDriverlessEngineThroughItsTrailer) {
  ASSERT_TRUE(standIn.running());
  RawEngine raw;
  ASSERT_TRUE(raw.loaded());
  const std::string container = MakeContainer("inner.twl");
  const std::string note = RandomBytes(30000, 7);
  ASSERT_TRUE(raw.PutFile(container, "NOTE.TXT", note));
  const std::string front = MakeFront("picture.jpg", 100);
  const std::string glued = env.Path("glued.jpg");
  ProgressLog::Reset();
  ASSERT_EQ(
      TWLGlueFiles(front.c_str(), container.c_str(), glued.c_str(), nullptr, 0, 0, 0, 0, 0, 0), 0);

  // Byte for byte: the front file, "0" up to 4096, the container with the offset in its
  // trailer and the rest of its tail unchanged.
  const std::string inner = FileBytes(container);
  const std::string bytes = FileBytes(glued);
  // A 100-byte front gets GluePadding(100) = 4096 - 100 = 3996 fill bytes, so the container starts
  // at 4096 and the glued file is exactly 4096 bytes longer than the container.
  ASSERT_EQ(bytes.size(), 4096 + inner.size());
  EXPECT_EQ(bytes.substr(0, 100), FileBytes(front));
  EXPECT_EQ(bytes.substr(100, 3996), std::string(3996, '0'));
  // The trailer lies in the glued file's last 10240 bytes, which are also the container's last
  // 10240 bytes.
  const size_t trailer = 4096 + inner.size() - 10240;
  EXPECT_EQ(bytes.substr(4096, inner.size() - 10240), inner.substr(0, inner.size() - 10240));
  // 4096 stored big-endian in 8 bytes is 00 00 00 00 00 00 10 00.
  EXPECT_EQ(bytes.substr(trailer, 8), std::string("\0\0\0\0\0\0\x10\0", 8));
  // Only those 8 bytes may differ from the container's own tail.
  EXPECT_EQ(bytes.substr(trailer + 8), inner.substr(inner.size() - 10232));

  int32_t error = -1;
  EXPECT_EQ(raw.GetFile(glued, "NOTE.TXT", error), note);
  EXPECT_EQ(error, 0);

  FileReader reader(glued);
  crypto::ContainerLocation location;
  ASSERT_TRUE(crypto::LocateContainer(reader, &location));
  EXPECT_EQ(location.start, 4096u);
  EXPECT_EQ(location.version, 6);
  EXPECT_TRUE(location.throughTrailer);

  DriverQuery query;
  uint64_t offset = 0;
  int32_t version = 0;
  // A default query with no expected identity; detection must find the same start and version as
  // the core's locator.
  EXPECT_EQ(DetectContainerType(query, glued.c_str(), offset, version), 0);
  EXPECT_EQ(offset, 4096u);
  EXPECT_EQ(version, 6);
}

TEST_F(Glue, ContainerStartsOnTheNextMultipleOf4096) {
  const std::string container = MakeContainer("inner.twl", 256);
  struct Case {
    size_t front;
    uint64_t start;
  };
  // Worked fills: 1 needs 4095, 4095 needs 1, 4096 needs 0 (no fill write at all), 4097 needs
  // 4095, and 70000 = 17 × 4096 + 368 needs 3728, ending at 73728 = 18 × 4096.
  for (const Case c :
       {Case{1, 4096}, Case{4095, 4096}, Case{4096, 4096}, Case{4097, 8192}, Case{70000, 73728}}) {
    const std::string front = MakeFront("front" + std::to_string(c.front), c.front);
    const std::string glued = env.Path("glued" + std::to_string(c.front));
    ASSERT_EQ(GlueFiles(front, container, glued), 0) << c.front;
    EXPECT_EQ(GluePadding(c.front), c.start - c.front);
    // With no fill, this compares zero bytes with an empty string and passes.
    EXPECT_EQ(ReadAt(glued, c.front, c.start - c.front), std::string(c.start - c.front, '0'));
    FileReader reader(glued);
    crypto::ContainerLocation location;
    ASSERT_TRUE(crypto::LocateContainer(reader, &location));
    EXPECT_EQ(location.start, c.start) << c.front;
  }
}

TEST_F(Glue, ProgressCountsEveryReadAndStaysAtMost100) {
  const std::string container = MakeContainer("inner.twl", 2048);
  const std::string front = MakeFront("front", 100);
  ProgressLog& log = ProgressLog::Reset();
  ASSERT_EQ(GlueFiles(front, container, env.Path("glued")), 0);
  // (100 + 2 MB) / 64 KB = 32 chunks announced; one read of the front file, 32 full reads
  // of the back file and the read that finds its end.
  ASSERT_FALSE(log.calls.empty());
  EXPECT_EQ(log.calls.front().kind, TWL_PROGRESS_START);
  // totalChunks is (100 + 2097152) / 65536 = 32 by integer division; the 100 extra bytes add no
  // chunk.
  EXPECT_EQ(log.calls.front().value, 32);
  const auto percents = log.Values(TWL_PROGRESS_PERCENT);
  // 34 reports: one for the 100-byte front (a short read ends its loop), 32 full reads of the
  // container, and its final 0-byte read, which still counts.
  ASSERT_EQ(percents.size(), 34u);
  // The first report is for 1 of 32 chunks; the count later runs past 32, yet the values must
  // never fall and must end at 100.
  EXPECT_EQ(percents.front(), 4);
  for (size_t i = 1; i < percents.size(); ++i) EXPECT_GE(percents[i], percents[i - 1]);
  EXPECT_EQ(percents.back(), 100);
  for (const auto& call : log.calls) EXPECT_EQ(call.pass[3], 4u);

  // Under 64 KB in all: the start carries 0 and each of the two reads still reports.
  const std::string small = env.Path("small.twl");
  // A signature plus 20000 bytes stays under 64 KB even with the front, so 0 chunks are announced
  // and each file takes one short read.
  WriteAt(small, 0, testing::Signature('6', 12) + RandomBytes(20000, 3));
  ProgressLog::Reset();
  ASSERT_EQ(GlueFiles(front, small, env.Path("glued-small")), 0);
  EXPECT_EQ(log.Values(TWL_PROGRESS_START), std::vector<int32_t>{0});
  EXPECT_EQ(log.Values(TWL_PROGRESS_PERCENT), (std::vector<int32_t>{100, 100}));

  // With the log reset to 3, the glue ends with 100 after three percent reports, so AppendFile
  // reads nothing after the cancelling chunk.
  ProgressLog::Reset(3);
  EXPECT_EQ(GlueFiles(front, container, env.Path("glued-cancelled")), 100);
  EXPECT_EQ(log.Values(TWL_PROGRESS_PERCENT).size(), 3u);
}

TEST_F(Glue, RefusesWhatIsNoContainerWithItsHeaderAtItsStart) {
  const std::string container = MakeContainer("inner.twl", 256);
  const std::string front = MakeFront("front", 100);
  const std::string target = env.Path("target");
  const std::string glued = env.Path("glued");
  ASSERT_EQ(GlueFiles(front, container, glued), 0);

  const std::string plain = MakeFront("plain", 20000);
  const std::string shortOne = env.Path("short.twl");
  WriteAt(shortOne, 0, testing::Signature('6', 12) + std::string(5000, 's'));
  const std::string v4 = env.Path("v4.twl");
  WriteAt(v4, 0, testing::Signature('4', 11) + std::string(20000, 'v'));
  const std::string v2 = env.Path("v2.twl");
  WriteAt(v2, 0, "TWL2" + std::string(20000, 'w'));
  struct Case {
    std::string front, back;
    int32_t status;
  };
  // The refusals come in order: a missing front (6000) is checked before a missing back (6001); a
  // back without a header, a glued file whose header lies further in, and one shorter than the
  // 10240-byte trailer all give 6005; versions 4 and 2 give 2002.
  const Case cases[] = {
      {env.Path("missing"), container, 6000},
      {front, env.Path("missing"), 6001},
      {front, plain, 6005},
      {front, glued, 6005},
      {front, shortOne, 6005},
      {front, v4, 2002},
      {front, v2, 2002},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GlueFiles(c.front, c.back, target), c.status) << c.front << " " << c.back;
  }
  // A null path is refused with 90 before any file or the driver is touched.
  EXPECT_EQ(TWLGlueFiles(nullptr, container.c_str(), target.c_str(), nullptr, 0, 0, 0, 0, 0, 0),
            90);
}

TEST_F(Glue, NeverEmptiesTheFrontOrTheBackFile) {
  const std::string container = MakeContainer("inner.twl", 256);
  const std::string front = MakeFront("front", 5000);
  const std::string containerBytes = FileBytes(container);
  const std::string frontBytes = FileBytes(front);
  const std::string backLink = env.Path("back-link");
  ASSERT_EQ(link(container.c_str(), backLink.c_str()), 0);
  const std::string frontSymlink = env.Path("front-symlink");
  ASSERT_EQ(symlink(front.c_str(), frontSymlink.c_str()), 0);
  const std::string locked = env.Path("locked");
  WriteAt(locked, 0, "held");
  testing::HeldLock hold(locked);
  // Each target is refused by OutputFile::Open with 6002: the front itself, the back, a hard link
  // to the back, a symlink to the front, a locked file, a directory and a device name.
  for (const std::string& target : {front, container, backLink, frontSymlink, locked, env.root(),
                                    std::string("\\Device\\Harddisk0\\Partition1")}) {
    EXPECT_EQ(GlueFiles(front, container, target), 6002) << target;
  }
  // Every refusal happens before the first write, so both sources and the locked file keep their
  // bytes.
  EXPECT_EQ(FileBytes(container), containerBytes);
  EXPECT_EQ(FileBytes(front), frontBytes);
  EXPECT_EQ(FileBytes(locked), "held");
}

TEST_F(Glue, FailedReadsAndWritesAreReported) {
  const std::string container = MakeContainer("inner.twl", 256);
  // 70000 bytes take a 65536-byte read and a 4464-byte read, and leave a 3728-byte fill.
  const std::string front = MakeFront("front", 70000);  // two reads
  struct Case {
    int read, write, sync;
    int32_t status;
  };
  // Reads: front 1 and 2, back from 3 on. Writes: front 1 and 2, fill 3, back 4 to 7,
  // the trailer 8.
  const Case cases[] = {{1, 0, 0, 6003}, {2, 0, 0, 6003}, {3, 0, 0, 6004},
                        {6, 0, 0, 6004}, {0, 1, 0, 6002}, {0, 3, 0, 6002},
                        {0, 5, 0, 6002}, {0, 8, 0, 6002}, {0, 0, 1, 6002}};
  // Each case counts from 1 in its own FaultyTransfer, so read 6 is the back's fourth read and
  // write 5 is the back's second chunk; every failure must also leave no file at the target path.
  for (const Case& c : cases) {
    FaultyTransfer io;
    io.failRead = c.read;
    io.failWrite = c.write;
    io.failSync = c.sync;
    EXPECT_EQ(GlueFiles(front, container, env.Path("glued"), io), c.status)
        << c.read << " " << c.write << " " << c.sync;
    EXPECT_FALSE(testing::PathExists(env.Path("glued"))) << "a glue that failed was left";
  }
  FaultyTransfer counting;
  ASSERT_EQ(GlueFiles(front, container, env.Path("glued"), counting), 0);
  // 256 KB is four full chunks; the fifth, empty read of the back writes nothing because Append
  // returns early on length 0.
  EXPECT_EQ(counting.writes,
            8);  // 2 + fill + 4 (256 KB; the empty last read writes nothing) + trailer
}

TEST(GlueDriver, NeedsTheDriver) {
  TempEnvironment env;
  WriteAt(env.Path("front"), 0, "front");
  WriteAt(env.Path("back"), 0, testing::Signature('6', 12) + std::string(20000, 'b'));
  // Without a driver, GlueContainer returns the link's status, here 17, before any detection.
  EXPECT_EQ(TWLGlueFiles(env.Path("front").c_str(), env.Path("back").c_str(),
                         env.Path("glued").c_str(), nullptr, 0, 0, 0, 0, 0, 0),
            17);
  // The fake driver that only answers the version is enough for files: detection reads
  // them itself.
  testing::FakeDriver fake(testing::FakeDriver::VersionOnly(6417));
  ASSERT_TRUE(fake.listening());
  EXPECT_EQ(TWLGlueFiles(env.Path("front").c_str(), env.Path("back").c_str(),
                         env.Path("glued").c_str(), nullptr, 0, 0, 0, 0, 0, 0),
            0);
}

}  // namespace
}  // namespace vesp::driver
