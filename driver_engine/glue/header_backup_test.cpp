// Header backups against the real stand-in: round trips after which the container still
// opens in the driverless engine, glued containers, version-2 backups, every refusal (a
// backup over the container, a backup file whose header is not at its start), and failed
// driver transfers and file writes through fakes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "driver_engine/glue/glue_job.h"
#include "driver_engine/glue/header_backup.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/testing/fake_driver.h"
#include "driver_engine/testing/file_ops_fixtures.h"
#include "driver_engine/testing/raw_engine_client.h"
#include "driver_engine/testing/test_environment.h"

namespace vesp::driver {
namespace {

using testing::FaultyTransfer;
using testing::FileBytes;
using testing::RawEngine;
using testing::ReadAt;
using testing::StandIn;
using testing::StatOf;
using testing::TempEnvironment;
using testing::WriteAt;

const auto* const kProcess = ::testing::AddGlobalTestEnvironment(new testing::EngineProcess);

// The length HeaderLengthOfVersion gives for versions 4, 5 and 6; a version-2 header is 512 bytes.
constexpr size_t kHeader = 5632;

std::string RandomBytes(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

class HeaderBackup : public ::testing::Test {
 protected:
  TempEnvironment env;
  StandIn standIn{env};
  RawEngine raw;

  // Every container gets a known note, so a restored header can be proved by reading the note back
  // through the driverless engine.
  std::string MakeContainer(const std::string& name) {
    const std::string path = env.Path(name);
    uint64_t sizeKB = 512;
    EXPECT_EQ(CreateNewVolumeQuickDetached(path.c_str(), "pw", &sizeKB, nullptr,
                                           TWL_CIPHER_AES256_XTS, 0, 0, 0, 0, 0, 0),
              0);
    EXPECT_TRUE(raw.PutFile(path, "NOTE.TXT", "the note"));
    return path;
  }
  std::string NoteOf(const std::string& container) {
    int32_t error = -1;
    return raw.GetFile(container, "NOTE.TXT", error);
  }
};

TEST_F(HeaderBackup, RoundTripBringsBackADamagedHeader) {
  ASSERT_TRUE(standIn.running());
  ASSERT_TRUE(raw.loaded());
  const std::string container = MakeContainer("c.twl");
  const std::string backup = env.Path("c.key");
  ASSERT_EQ(TWLBackupKey(container.c_str(), backup.c_str()), 0);
  // The container is not glued, so its header is its first 5632 bytes, and the backup must hold
  // exactly those.
  EXPECT_EQ(FileBytes(backup), ReadAt(container, 0, kHeader));
  EXPECT_EQ(StatOf(backup).st_mode & 0777, 0600u);

  // The header destroyed: no longer found without force, put back at offset 0 with it.
  WriteAt(container, 0, RandomBytes(kHeader, 9));
  EXPECT_EQ(NoteOf(container), "");
  // Detection fails on the random bytes: without force this gives 6050; with force the backup goes
  // to offset 0.
  EXPECT_EQ(TWLRestoreKey(container.c_str(), backup.c_str(), 0), 6050);
  EXPECT_EQ(TWLRestoreKey(container.c_str(), backup.c_str(), 1), 0);
  EXPECT_EQ(ReadAt(container, 0, kHeader), FileBytes(backup));
  EXPECT_EQ(NoteOf(container), "the note");

  // A header that is still there is replaced in place without force.
  EXPECT_EQ(TWLRestoreKey(container.c_str(), backup.c_str(), 0), 0);
  // Restoring over a header that is still detected uses the offset found, 0, and the note stays
  // readable.
  EXPECT_EQ(NoteOf(container), "the note");
}

TEST_F(HeaderBackup, GluedContainersKeepTheirHeaderAtTheirOffset) {
  const std::string container = MakeContainer("c.twl");
  const std::string front = env.Path("front");
  WriteAt(front, 0, RandomBytes(5000, 1));
  const std::string glued = env.Path("glued");
  ProgressSink none;
  GlueJob job(none);
  // A 5000-byte front gets 3192 fill bytes, so the container starts at 8192.
  ASSERT_EQ(job.GlueContainer(front.c_str(), container.c_str(), glued.c_str()), 0);

  const std::string backup = env.Path("glued.key");
  ASSERT_EQ(TWLBackupKey(glued.c_str(), backup.c_str()), 0);
  EXPECT_EQ(FileBytes(backup), ReadAt(glued, 8192, kHeader));
  const std::string before = FileBytes(glued);
  // The backup is written back at the detected offset 8192, so the glued file stays byte for byte
  // as it was.
  EXPECT_EQ(TWLRestoreKey(glued.c_str(), backup.c_str(), 0), 0);
  EXPECT_EQ(FileBytes(glued), before);
  EXPECT_EQ(NoteOf(glued), "the note");

  // The glued file itself is no backup: its header is not at its start.
  EXPECT_EQ(TWLRestoreKey(container.c_str(), glued.c_str(), 0), 6058);
}

TEST_F(HeaderBackup, AVersion2BackupWrites512BytesOnly) {
  const std::string container = MakeContainer("c.twl");
  const std::string v2 = env.Path("v2.key");
  // "TWL2" plus 508 bytes is one 512-byte version-2 header; restoring it may replace only the
  // container's first 512 bytes.
  WriteAt(v2, 0, "TWL2" + RandomBytes(508, 4));
  const std::string before = FileBytes(container);
  ASSERT_EQ(TWLRestoreKey(container.c_str(), v2.c_str(), 0), 0);
  const std::string after = FileBytes(container);
  EXPECT_EQ(after.substr(0, 512), FileBytes(v2));
  EXPECT_EQ(after.substr(512), before.substr(512));

  // And a version-2 container's backup is its 512 header bytes from where its magic is.
  const std::string old = env.Path("old.twl");
  // The magic sits 100 bytes in, so detection's offset is 100 and the backup is the 512 bytes from
  // there.
  WriteAt(old, 0, RandomBytes(100, 5) + "TWL2" + RandomBytes(20000, 6));
  ASSERT_EQ(TWLBackupKey(old.c_str(), env.Path("old.key").c_str()), 0);
  EXPECT_EQ(FileBytes(env.Path("old.key")), ReadAt(old, 100, 512));
}

TEST_F(HeaderBackup, RefusesWrongFilesAndNeverWritesOverTheContainer) {
  const std::string container = MakeContainer("c.twl");
  const std::string original = FileBytes(container);
  const std::string hardLink = env.Path("hard");
  ASSERT_EQ(link(container.c_str(), hardLink.c_str()), 0);
  const std::string symLink = env.Path("sym");
  ASSERT_EQ(symlink(container.c_str(), symLink.c_str()), 0);
  // Each backup path names the container itself, a hard link or a symlink to it, or a directory;
  // OutputFile::Open refuses every one with 6054.
  for (const std::string& backup : {container, hardLink, symLink, env.root()}) {
    EXPECT_EQ(TWLBackupKey(container.c_str(), backup.c_str()), 6054) << backup;
  }
  EXPECT_EQ(FileBytes(container), original);

  const std::string plain = env.Path("plain");
  WriteAt(plain, 0, RandomBytes(8000, 2));
  const std::string cut = env.Path("cut.key");
  WriteAt(cut, 0, ReadAt(container, 0, 1000));
  EXPECT_EQ(TWLBackupKey(plain.c_str(), env.Path("x.key").c_str()), 6050);
  // A missing container fails detection as well, so it reports 6050 rather than a separate status.
  EXPECT_EQ(TWLBackupKey(env.Path("missing").c_str(), env.Path("x.key").c_str()), 6050);
  EXPECT_EQ(TWLRestoreKey(container.c_str(), plain.c_str(), 0), 6058);
  // A backup that does not open holds no header to detect, so this gives 6058.
  EXPECT_EQ(TWLRestoreKey(container.c_str(), env.Path("missing").c_str(), 0), 6058);
  // The 1000 bytes still detect as a header at 0, but the read returns fewer than 5632 bytes, so
  // this gives 6059.
  EXPECT_EQ(TWLRestoreKey(container.c_str(), cut.c_str(), 0), 6059);
  // Without force, a container with no header stops at 6050 before the backup is opened.
  EXPECT_EQ(TWLRestoreKey(plain.c_str(), cut.c_str(), 0), 6050);
  // A backup is read only as the file it names: a device name the driver would read is
  // no backup file, whatever it holds.
  const std::string good = env.Path("good.key");
  ASSERT_EQ(TWLBackupKey(container.c_str(), good.c_str()), 0);
  // The devices file maps the device name to good.key, but OpenSourceFile opens the name as given,
  // so the restore still finds no header.
  WriteAt(env.devicesPath(), 0, "device\t\\Device\\Harddisk7\\Partition1\t" + good + "\n");
  EXPECT_EQ(TWLRestoreKey(container.c_str(), "\\Device\\Harddisk7\\Partition1", 0), 6058);
  EXPECT_EQ(FileBytes(container), original);
  EXPECT_EQ(TWLBackupKey(nullptr, "x"), 90);
  EXPECT_EQ(TWLRestoreKey(container.c_str(), nullptr, 1), 90);
}

TEST_F(HeaderBackup, FailedFileTransfersAreReported) {
  const std::string container = MakeContainer("c.twl");
  const std::string backup = env.Path("c.key");
  FaultyTransfer writeFails;
  writeFails.failWrite = 1;
  // The first write is the header itself; its failure, like the failed sync below, gives 6054
  // before Commit.
  EXPECT_EQ(BackupContainerHeader(container.c_str(), backup.c_str(), writeFails), 6054);
  FaultyTransfer syncFails;
  syncFails.failSync = 1;
  EXPECT_EQ(BackupContainerHeader(container.c_str(), backup.c_str(), syncFails), 6054);
  // Commit is never reached in either failed case, and no backup file remains.
  EXPECT_FALSE(testing::PathExists(backup)) << "a backup that failed was left";
  ASSERT_EQ(BackupContainerHeader(container.c_str(), backup.c_str()), 0);
  FaultyTransfer readFails;
  readFails.failRead = 1;
  // The first read on this transfer is the backup's header read; its failure gives -99 before the
  // length is checked.
  EXPECT_EQ(RestoreContainerHeader(container.c_str(), backup.c_str(), 0, readFails), -99);
}

TEST(HeaderBackupDriver, DriverTransfersThatFailAreReported) {
  TempEnvironment env;
  const std::string container = env.Path("c.twl");
  WriteAt(container, 0, testing::Signature('6', 12) + RandomBytes(20000, 3));
  const std::string backup = env.Path("c.key");
  WriteAt(backup, 0, testing::Signature('6', 12) + RandomBytes(kHeader, 4));
  // With no driver at all, both calls stop at the link's status, 17.
  EXPECT_EQ(TWLBackupKey(container.c_str(), env.Path("new.key").c_str()), 17);
  EXPECT_EQ(TWLRestoreKey(container.c_str(), backup.c_str(), 1), 17);
  // A driver that answers its version but no transfer.
  testing::FakeDriver fake(testing::FakeDriver::VersionOnly(6417));
  ASSERT_TRUE(fake.listening());
  // The fake answers the version but no file transfer, so DriverReadFile fails with 6060 before
  // the backup file is opened.
  EXPECT_EQ(TWLBackupKey(container.c_str(), env.Path("new.key").c_str()), 6060);
  EXPECT_FALSE(testing::PathExists(env.Path("new.key")));
  // Without force, detection reads the container itself and succeeds; the driver write then fails,
  // giving 6057.
  EXPECT_EQ(TWLRestoreKey(container.c_str(), backup.c_str(), 0), 6057);
  // At least one file ioctl reached the fake, so these failures came from the transfer and not
  // from an earlier step.
  EXPECT_FALSE(fake.RequestsWith(protocol::kIoctlFile).empty());
}

}  // namespace
}  // namespace vesp::driver
