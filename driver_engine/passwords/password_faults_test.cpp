// The password exports against a fake driver that serves the container file but fails the
// transfers a test names: which status each failure gives, and that nothing else is written.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/testing/fake_driver.h"
#include "driver_engine/testing/header_fixtures.h"
#include "driver_engine/testing/test_environment.h"

namespace vesp::driver {
namespace {

using protocol::kIoctlFile;
using protocol::kOperationRead;
using protocol::kOperationWrite;
using testing::FakeDriver;
using testing::ReadAt;
using testing::Transfer;

// Registered at static initialisation, before any test runs; gtest takes ownership of the
// environment object.
const auto* const kSetUp = ::testing::AddGlobalTestEnvironment(new testing::EngineSetUp);

class PasswordFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = testing::MakeFatImage(env_.root(), "plain.img", 256);
    vesp::testing::ContainerRecipe recipe;
    recipe.cipherCode = TWL_CIPHER_AES256;
    // Slots 1 and 3 hold passwords, so slot 3 is a used slot to clear and slot 4 an unused one to
    // write.
    recipe.passwords = {{1, "master", 0}, {3, "third", 0}};
    // The container starts at offset 64 in the file, which is why every export below passes 64 as
    // offsetLow.
    recipe.offset = 64;
    ASSERT_TRUE(testing::MakeContainerFile(recipe, image_, path_));
    // A 1 MiB snapshot of the file, compared at the end of tests to show that the failed steps
    // changed no byte.
    before_ = ReadAt(path_, 0, 1 << 20);
  }

  // Fails file reads from the n-th on (1-based) and every write when asked.
  FakeDriver::Script Failing(int failReadsFrom, bool failWrites) {
    // reads_ is bumped on every file read, even when failReadsFrom is 0, and every file transfer
    // that is not a read counts as a write.
    return testing::ServeFiles([this, failReadsFrom, failWrites](const Transfer& t) {
      if (t.controlCode != kIoctlFile) return true;
      // With failReadsFrom 2 the first read answers false and the second on true; with 0 every
      // read answers false.
      if (t.operation == kOperationRead) return ++reads_ >= failReadsFrom && failReadsFrom > 0;
      ++writes_;
      return failWrites;
    });
  }

  testing::TempEnvironment env_;
  std::string image_;
  std::string path_ = env_.Path("faults.twly");
  std::string before_;
  std::atomic<int> reads_{0};
  std::atomic<int> writes_{0};
};

TEST_F(PasswordFaults, FailedHeaderWriteIs7500) {
  FakeDriver fake(Failing(0, true));
  ASSERT_TRUE(fake.listening());
  // Slot 4 is unused, so the change goes on to its header write, which the fake fails; 7500 is
  // expected for that failed write, as for the clear's.
  EXPECT_EQ(ChangeTWLVolumePasswordWithOffset(path_.c_str(), "master", "", "n", 4, 64, 0), 7500);
  EXPECT_EQ(ClearTWLVolumePasswordWithOffset(path_.c_str(), "master", 3, 64, 0), 7500);
  // One write attempt per export: a failed header write is not tried again.
  EXPECT_EQ(writes_, 2);
  EXPECT_EQ(ReadAt(path_, 0, 1 << 20), before_);
}

TEST_F(PasswordFaults, UnreadableHeaderGivesEachStepsStatus) {
  // failReadsFrom counts header reads within one export: a clear reads once for the master's kind,
  // then for itself; a change reads for the master, for the hidden password, then for its own
  // write. Only the clear's own read answers 1, its request-failed status; the others give -99.
  struct Case {
    const char* what;
    int failReadsFrom;
    int32_t expected;
  } cases[] = {{"check", 1, -99},
               {"kind before a clear", 1, -99},
               {"the clear's read", 2, 1},
               {"the hidden password's search", 2, -99},
               {"the change's own read", 3, -99}};
  for (const Case& c : cases) {
    // Counters start over for each case because the fixture, and so its counters, is shared by all
    // cases.
    reads_ = 0;
    writes_ = 0;
    FakeDriver fake(Failing(c.failReadsFrom, false));
    ASSERT_TRUE(fake.listening());
    int32_t status = 0;
    std::string what = c.what;
    // Cases are routed by their description: "check", anything naming a clear, otherwise a change.
    if (what == "check") {
      status = CheckTWLVolumePasswordWithOffset(path_.c_str(), "master", 64, 0);
    } else if (what.find("clear") != std::string::npos) {
      status = ClearTWLVolumePasswordWithOffset(path_.c_str(), "master", 3, 64, 0);
    } else {
      status = ChangeTWLVolumePasswordWithOffset(path_.c_str(), "master", "", "n", 4, 64, 0);
    }
    EXPECT_EQ(status, c.expected) << c.what;
    // No case reaches a write, since each fails at or before the read its write depends on.
    EXPECT_EQ(writes_, 0) << c.what;
  }
  EXPECT_EQ(ReadAt(path_, 0, 1 << 20), before_);
}

TEST_F(PasswordFaults, ChangeWritesTheWholeHeaderOnceAtTheContainerOffset) {
  FakeDriver fake(Failing(0, false));
  ASSERT_TRUE(fake.listening());
  ASSERT_EQ(ChangeTWLVolumePasswordWithOffset(path_.c_str(), "master", "", "n", 4, 64, 0), 0);
  auto files = fake.RequestsWith(kIoctlFile);
  int headerWrites = 0;
  for (const auto& request : files) {
    protocol::FileRequest record{};
    // Each file request carries exactly one FileRequest record as its input.
    ASSERT_EQ(request.input.size(), sizeof record);
    std::memcpy(&record, request.input.data(), sizeof record);
    EXPECT_EQ(record.offsetLow, 64u);
    // 5632 bytes is the whole header: every read and the one write move the full header at offset
    // 64, never part of it.
    EXPECT_EQ(record.length, 5632u);
    if (record.operation == kOperationWrite) ++headerWrites;
  }
  EXPECT_EQ(headerWrites, 1);
  // The header goes through file requests alone; no sector request is made.
  EXPECT_EQ(fake.RequestsWith(protocol::kIoctlSector).size(), 0u);
  // The new password now opens slot 4, which PasswordKindOf reports as 1024 + 4 - 1 = 1027.
  EXPECT_EQ(GetPasswordKindWithOffset(path_.c_str(), "n", 64, 0), 1027);
}

}  // namespace
}  // namespace vesp::driver
