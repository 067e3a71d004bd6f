// Copies of expandable containers against the real stand-in: holes kept (SEEK_DATA maps
// and st_blocks), bytes, size, times and permissions equal, progress and cancel, every
// refusal, and failed reads, writes and syncs through a fault-injecting transfer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "driver_engine/copy/expandable_copy.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/testing/file_ops_fixtures.h"
#include "driver_engine/testing/test_environment.h"

namespace vesp::driver {
namespace {

using testing::DataMap;
using testing::FaultyTransfer;
using testing::FileBytes;
using testing::ProgressLog;
using testing::StandIn;
using testing::StatOf;
using testing::TempEnvironment;
using testing::WriteAt;

const auto* const kProcess = ::testing::AddGlobalTestEnvironment(new testing::EngineProcess);

constexpr uint64_t kSizeKB = 32 * 1024;

std::string RandomBytes(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

class ExpandableCopy : public ::testing::Test {
 protected:
  void SetUp() override { ProgressLog::Reset(); }

  TempEnvironment env;
  StandIn standIn{env};

  // A 32 MB expandable container with data written into three places of its volume, so
  // that it holds several ranges, about 6.5 MB in all.
  std::string MakeExpandable(const std::string& name) {
    const std::string path = env.Path(name);
    uint64_t sizeKB = kSizeKB;
    const int32_t expandable = 1;
    EXPECT_EQ(CreateNewVolumeQuick(path.c_str(), "pw", &sizeKB, nullptr, TWL_CIPHER_AES256_XTS,
                                   &expandable, 0, 0, 0, 0, 0, 0),
              0);
    WriteAt(path, 4u << 20, RandomBytes(3u << 20, 1));
    WriteAt(path, 12u << 20, RandomBytes(65536 * 3 + 4096, 2));
    WriteAt(path, 20u << 20, RandomBytes(3u << 20, 3));
    return path;
  }

  int32_t Copy(const std::string& source, const std::string& target,
               FileTransfer& io = FileTransfer::Direct()) {
    ProgressSink progress{&ProgressLog::Callback, {11, 22, 33, 44, 55, 66}};
    ExpandableCopier copier(progress, io);
    return copier.CopyExpandableContainer(source.c_str(), target.c_str());
  }
};

// The mode follows only the source's read-only state: a copy is the caller's alone.
TEST_F(ExpandableCopy, CopyKeepsHolesBytesAndTimesAndIsPrivate) {
  ASSERT_TRUE(standIn.running());
  const std::string source = MakeExpandable("source.twl");
  ASSERT_EQ(chmod(source.c_str(), 0640), 0);
  const struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  const struct stat before = StatOf(source);
  const auto sourceMap = DataMap(source);
  ASSERT_GE(sourceMap.size(), 3u);

  const std::string target = env.Path("copy.twl");
  WriteAt(target, 0, std::string(100000, 'x'));  // an older file is replaced
  ProgressLog::Reset();
  ASSERT_EQ(Copy(source, target), 0);

  // Stat first: reading the copy would move its access time.
  const struct stat after = StatOf(target);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // The detection's read of the header counts as the source's last access.
  const struct stat sourceAfter = StatOf(source);
  EXPECT_EQ(after.st_atim.tv_sec, sourceAfter.st_atim.tv_sec);
  EXPECT_EQ(after.st_atim.tv_nsec, sourceAfter.st_atim.tv_nsec);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(DataMap(target), sourceMap);
  EXPECT_LE(after.st_blocks, before.st_blocks + 64);
  EXPECT_LT(static_cast<uint64_t>(after.st_blocks) * 512, kSizeKB * 1024 / 2);
  EXPECT_EQ(FileBytes(target), FileBytes(source));

  // The start once, then a percentage every 65th chunk of at most 64 KB (the step of a
  // total above 4 MB), rising, never above 100, with the six values passed through.
  const ProgressLog& log = ProgressLog::Current();
  ASSERT_FALSE(log.calls.empty());
  EXPECT_EQ(log.calls.front().kind, TWL_PROGRESS_START);
  EXPECT_EQ(log.calls.front().value, 0);
  EXPECT_EQ(log.Values(TWL_PROGRESS_START).size(), 1u);
  uint64_t total = 0, chunks = 0;
  for (const auto& range : sourceMap) {
    total += range.second;
    chunks += (range.second + 65535) / 65536;
  }
  ASSERT_EQ(ExpandableCopier::CopyProgressStep(total), 64);
  const auto percents = log.Values(TWL_PROGRESS_PERCENT);
  EXPECT_EQ(percents.size(), chunks / 65);
  EXPECT_GE(percents.size(), 1u);
  for (size_t i = 1; i < percents.size(); ++i) EXPECT_GE(percents[i], percents[i - 1]);
  for (int32_t p : percents) EXPECT_LE(p, 100);
  for (const auto& call : log.calls) {
    EXPECT_EQ(call.pass[0], 11u);
    EXPECT_EQ(call.pass[5], 66u);
  }
}

// A copy takes its name only once it is complete: a cancelled one leaves no file, and an
// older file at the name as it was.
TEST_F(ExpandableCopy, CancelLeavesNoCopy) {
  const std::string source = MakeExpandable("source.twl");
  const std::string target = env.Path("copy.twl");
  ProgressLog::Reset(1);
  EXPECT_EQ(Copy(source, target), 100);
  EXPECT_EQ(ProgressLog::Current().Values(TWL_PROGRESS_PERCENT).size(), 1u);
  EXPECT_FALSE(testing::PathExists(target));
  WriteAt(target, 0, "older");
  ProgressLog::Reset(1);
  EXPECT_EQ(Copy(source, target), 100);
  EXPECT_EQ(FileBytes(target), "older");
}

TEST_F(ExpandableCopy, RefusalsLeaveTheSourceAlone) {
  const std::string source = MakeExpandable("source.twl");
  const std::string original = FileBytes(source);

  // The target is the source: by its own name, through a hard link, through a link.
  const std::string hardLink = env.Path("hard.twl");
  ASSERT_EQ(link(source.c_str(), hardLink.c_str()), 0);
  const std::string symLink = env.Path("sym.twl");
  ASSERT_EQ(symlink(source.c_str(), symLink.c_str()), 0);
  for (const std::string& target : {source, hardLink, symLink}) {
    EXPECT_EQ(Copy(source, target), 1) << target;
  }
  EXPECT_EQ(FileBytes(source), original);

  // A target someone else holds locked stays as it is.
  const std::string locked = env.Path("locked.twl");
  WriteAt(locked, 0, "keep me");
  {
    testing::HeldLock hold(locked);
    EXPECT_EQ(Copy(source, locked), 1);
  }
  EXPECT_EQ(FileBytes(locked), "keep me");
  EXPECT_EQ(Copy(source, env.root()), 1);  // a folder
}

TEST_F(ExpandableCopy, OnlyExpandableVersion6ContainersAreCopied) {
  // Version 5: 2003 before any target exists.
  const std::string v5 = env.Path("v5.twl");
  WriteAt(v5, 0, testing::Signature('5', 11));
  ASSERT_EQ(truncate(v5.c_str(), 4 << 20), 0);
  const std::string target = env.Path("t.twl");
  EXPECT_EQ(Copy(v5, target), 2003);
  EXPECT_FALSE(testing::PathExists(target));

  // A version-6 container with its space reserved is not expandable: 8100, and an older
  // file at the target's name stays as it was.
  const std::string full = env.Path("full.twl");
  uint64_t sizeKB = 4096;
  ASSERT_EQ(CreateNewVolumeQuickDetached(full.c_str(), "pw", &sizeKB, nullptr,
                                         TWL_CIPHER_AES256_XTS, 0, 0, 0, 0, 0, 0),
            0);
  WriteAt(target, 0, "old");
  EXPECT_EQ(Copy(full, target), 8100);
  EXPECT_EQ(FileBytes(target), "old");

  // No container at all: the detection's status.
  const std::string plain = env.Path("plain.bin");
  WriteAt(plain, 0, std::string(4096, 'p'));
  EXPECT_EQ(Copy(plain, target), -99);
  EXPECT_EQ(Copy(env.Path("missing.twl"), target), -99);
}

TEST_F(ExpandableCopy, FailedTransfersNeverReportSuccess) {
  const std::string source = MakeExpandable("source.twl");
  const std::string target = env.Path("copy.twl");
  struct Case {
    int read, write, sync;
  };
  for (const Case c :
       {Case{1, 0, 0}, Case{40, 0, 0}, Case{0, 1, 0}, Case{0, 70, 0}, Case{0, 0, 1}}) {
    FaultyTransfer io;
    io.failRead = c.read;
    io.failWrite = c.write;
    io.failSync = c.sync;
    ProgressLog::Reset();
    EXPECT_EQ(Copy(source, target, io), 1) << c.read << " " << c.write << " " << c.sync;
    EXPECT_FALSE(testing::PathExists(target)) << "a copy that failed was left";
  }
}

TEST(ExpandableCopyDriver, NeedsTheDriver) {
  TempEnvironment env;
  WriteAt(env.Path("a.twl"), 0, testing::Signature('6', 12));
  ProgressSink progress;
  ExpandableCopier copier(progress);
  EXPECT_EQ(copier.CopyExpandableContainer(env.Path("a.twl").c_str(), env.Path("b").c_str()), 17);
  EXPECT_FALSE(testing::PathExists(env.Path("b")));
}

TEST(ExpandableCopyProgress, StepKeepsPercentagesBelow65536) {
  EXPECT_EQ(ExpandableCopier::CopyProgressStep(0), 1);
  EXPECT_EQ(ExpandableCopier::CopyProgressStep(65535), 1);
  EXPECT_EQ(ExpandableCopier::CopyProgressStep(65536), 2);
  EXPECT_EQ(ExpandableCopier::CopyProgressStep(131071), 2);
  EXPECT_EQ(ExpandableCopier::CopyProgressStep(65535ull * 64), 64);
  EXPECT_EQ(ExpandableCopier::CopyProgressStep(1ull << 40), 64);
}

}  // namespace
}  // namespace vesp::driver
